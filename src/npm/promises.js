// palmconv/promises as an ES module: the CommonJS entry's calls and threads.
import promises from './promises.cjs';

export const { convertFile, PalmconvError } = promises;
