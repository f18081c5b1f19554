// The types of the palmconv package.

/** Why a conversion was refused or failed: the same names as the C library's statuses. */
export type PalmconvStatus =
  | 'PALMCONV_FILE_NOT_FOUND'
  | 'PALMCONV_INVALID_PDB'
  | 'PALMCONV_OUTPUT_NOT_FOUND'
  | 'PALMCONV_OUTPUT_NOT_WRITTEN';

/**
 * A conversion refused or failed. `message` is the program's own ("error: invalid pdb file"),
 * `code` its status; `cause`, where set, is what the system reported (an fs error).
 */
export class PalmconvError extends Error {
  readonly name: 'PalmconvError';
  readonly code: PalmconvStatus;
  /**
   * Why, for a person to read: the facts the converter found ("record 2 starts at byte 70,000,
   * past the end of the file (320 bytes)"), or the system's words ("No such file or directory").
   * Its string form shows it after the message.
   */
  readonly reason: string;
}

/**
 * Converts a whole Palm text document database (type "TEXt", creator "REAd") held in memory;
 * returns the converted database. Throws a PalmconvError: PALMCONV_INVALID_PDB for an input that
 * is not a well-formed text document database.
 */
export function convert(bytes: Uint8Array): Uint8Array;

/**
 * The output name the path rule gives `name` (its third-from-last character made "h":
 * "story.pdb" gives "story.hdb"), with "/" between folders; null where the rule refuses it, where
 * the program says "error: output file not found".
 */
export function outputName(name: string): string | null;

/**
 * Node only: converts the file at `inputPath` into `outputPath`, by default the path rule's
 * output beside the input, and returns the output path. Synchronous, in constant memory: the
 * input is read and the output written a block at a time. The output appears whole or not at
 * all: it is written to a temporary file beside it, which takes its name only on success, so a
 * failure leaves an old output as it was. Throws a PalmconvError; in a browser, an Error.
 */
export function convertFile(inputPath: string, outputPath?: string): string;
