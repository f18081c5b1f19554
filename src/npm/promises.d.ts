// The types of palmconv/promises.
export { PalmconvError, PalmconvStatus } from './index.js';

/**
 * Node only: converts the file at `inputPath` into `outputPath`, by default the path rule's output
 * beside the input, in a worker thread, so that the event loop goes on while a large database
 * converts; resolves to the output path. As the synchronous convertFile: in constant memory, the
 * output whole or not at all. Rejects with a PalmconvError, or a TypeError for a path that is not
 * a string.
 */
export function convertFile(inputPath: string, outputPath?: string): Promise<string>;
