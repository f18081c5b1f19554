// Uses the package from CommonJS as a TypeScript program would; compiled with --strict.
import palmconv = require('palmconv');
import promises = require('palmconv/promises');

const converted: Uint8Array = palmconv.convert(new Uint8Array(78));
const name: string | null = palmconv.outputName('story.pdb');
const written: string = palmconv.convertFile('story.pdb');
const later: Promise<string> = promises.convertFile('story.pdb');
let code: palmconv.PalmconvStatus | null = null;
try {
  palmconv.convert(converted);
} catch (error) {
  if (error instanceof palmconv.PalmconvError) code = error.code;
}
export = { name, written, later, code };
