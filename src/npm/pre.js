// In Node the glue code reads its runtime's modules with require() and knows its folder by
// __dirname, neither of which an ES module has: the package's Node entry hands both in. The
// browser entry hands in neither; where it runs in a runtime that looks like Node (a test runner
// with a browser's conditions), the glue needs nothing of those modules, since its WebAssembly
// is inside it and it prints through the console.
var require = Module['nodeRequire'] || function() { return {}; };
var __dirname = Module['nodeDirname'] || '.';
