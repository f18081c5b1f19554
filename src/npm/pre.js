// In Node the glue code reads its runtime's modules with require() and knows its folder by
// __dirname, neither of which an ES module has: the package's Node entry hands both in.
var require = Module['nodeRequire'];
var __dirname = Module['nodeDirname'];
