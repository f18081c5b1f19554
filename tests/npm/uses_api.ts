// Uses every call of the package as a TypeScript program would; compiled with --strict.
import { convert, convertFile, outputName, PalmconvError, type PalmconvStatus } from 'palmconv';

const converted: Uint8Array = convert(new Uint8Array(78));
const name: string | null = outputName('story.pdb');
const written: string = convertFile('story.pdb');
const elsewhere: string = convertFile('story.pdb', 'out/story.hdb');

try {
  convert(converted);
} catch (error) {
  if (error instanceof PalmconvError) {
    const code: PalmconvStatus = error.code;
    const message: string = error.message;
    switch (code) {
      case 'PALMCONV_FILE_NOT_FOUND':
      case 'PALMCONV_INVALID_PDB':
      case 'PALMCONV_OUTPUT_NOT_FOUND':
      case 'PALMCONV_OUTPUT_NOT_WRITTEN':
        break;
      default: {
        const none: never = code;
        throw new Error(`${none} ${message}`);
      }
    }
  }
}
export { name, written, elsewhere };
