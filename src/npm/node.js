// The package in Node as an ES module: the CommonJS entry's converter and calls, so that a program
// that both imports and requires the package has one of each.
import palmconv from './node.cjs';

export const { convert, outputName, convertFile, PalmconvError } = palmconv;
