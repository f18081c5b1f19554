// Uses palmconv/promises as a TypeScript program would; compiled with --strict.
import { convertFile, PalmconvError } from 'palmconv/promises';
import * as sync from 'palmconv';

const written: Promise<string> = convertFile('story.pdb');
const elsewhere: Promise<string> = convertFile('story.pdb', 'out/story.hdb');
written.catch((error: unknown) => {
  // One class for both entries.
  if (error instanceof PalmconvError && error instanceof sync.PalmconvError) return error.code;
  return null;
});
export { written, elsewhere };
