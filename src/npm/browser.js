// The package in a browser (or a worker): the converter, instantiated at import.
import createConverter from './palmconv_npm.js';
import { makeApi, PalmconvError } from './api.js';

const api = makeApi(await createConverter());

export { PalmconvError };

/** Converts a whole Palm text document database held in memory; throws a PalmconvError. */
export const convert = api.convert;

/** The output name the path rule gives `name`; null where it refuses. */
export const outputName = api.outputName;

/** Converts a file: only in Node, where it reads and writes files. */
export function convertFile() {
  throw new Error('palmconv: convertFile() needs Node.js; use convert() with the file\'s bytes');
}
