// Misuses the package's calls: each line must be refused by the compiler.
import { convert, convertFile, outputName, PalmconvError } from 'palmconv';

const name: string = outputName('story.pdb');
convert('story.pdb');
const later: Promise<string> = convertFile('story.pdb');
const code: 'ENOENT' = new PalmconvError().code;
export { name, later, code };
