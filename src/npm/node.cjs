// The package in Node: the converter, instantiated as the package is loaded, and conversions from
// file to file in constant memory. Both of Node's module systems load this one file (node.js
// over it for import), so that they share one converter and one PalmconvError.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { randomBytes } = require('node:crypto');

const createConverter = require('./palmconv_node.cjs');
const { makeApi, PalmconvError, Refusal, becauseOf } = require('./api.cjs');

// Instantiated at once: the glue compiles its WebAssembly synchronously and fills in `converter`.
const converter = { nodeRequire: require, nodeDirname: __dirname };
createConverter(converter);
const api = makeApi(converter);

/** Converts a whole Palm text document database held in memory; throws a PalmconvError. */
const convert = api.convert;

/** The output name the path rule gives `name`; null where it refuses. */
const outputName = api.outputName;

// Separators between folders in the system's paths.
const separators = process.platform === 'win32' ? '\\/:' : '/';

// Throws, as the program refuses it, where `file` may not be written: the system's error, or
// the program's own reason for a file with no write bit.
function refuseUnwritable(file, stat) {
  if ((stat.mode & 0o222n) === 0n) throw becauseOf('read_only', `${file} is read-only`);
  fs.accessSync(file, fs.constants.W_OK);
}

// Opens the input as the program does: for reading only, but refused unless it could be opened
// for update too (a folder, a read-only file), so both refuse the same files.
function openInput(inputPath) {
  const flags = fs.constants.O_RDONLY | (fs.constants.O_NONBLOCK ?? 0);
  const fd = fs.openSync(inputPath, flags);
  try {
    const stat = fs.fstatSync(fd, { bigint: true });
    if (stat.isDirectory()) throw becauseOf('is_folder', `${inputPath} is a folder`);
    refuseUnwritable(inputPath, stat);
    return { fd, stat };
  } catch (error) {
    fs.closeSync(fd);
    throw error;
  }
}

// The file an output path leads to: a symbolic link is written through to its file.
function outputTarget(outputPath) {
  let stat;
  try {
    stat = fs.lstatSync(outputPath, { bigint: true });
  } catch (error) {
    if (error.code === 'ENOENT') return { target: outputPath, stat: null };
    throw error;
  }
  if (!stat.isSymbolicLink()) return { target: outputPath, stat };
  // A link that leads nowhere is refused, as the program refuses it.
  const target = fs.realpathSync(outputPath);
  return { target, stat: fs.statSync(target, { bigint: true }) };
}

/**
 * Converts the file at `inputPath` into `outputPath` (by default the path rule's output beside
 * it), synchronously and in constant memory; returns the output path; throws a PalmconvError.
 */
function convertFile(inputPath, outputPath) {
  if (typeof inputPath !== 'string') throw new TypeError('palmconv: the input path must be a string');
  if (outputPath !== undefined && typeof outputPath !== 'string') {
    throw new TypeError('palmconv: the output path must be a string when given');
  }
  let input;
  try {
    input = openInput(inputPath);
  } catch (cause) {
    throw api.failure(api.outcomes.fileNotFound, cause);
  }
  let output = outputPath ?? api.ruledPath(inputPath, separators);
  let temp = null;
  let tempFd = null;
  let target = null;
  let replacesInput = false;
  try {
    api.run(Number(input.stat.size), {
      read(offset, words) {
        // One scattered read for the block's spans (at most IOV_MAX at a time); a read that
        // stops short is taken up again where it stopped, until the end of the file.
        let got = 0;
        let span = 0;
        let skip = 0;
        while (span < words.length) {
          const views = [];
          for (let k = span; k < words.length && views.length < 1024; k += 2) {
            const from = k === span ? skip : 0;
            if (words[k + 1] > from) views.push(api.heapView(words[k] + from, words[k + 1] - from));
          }
          if (views.length === 0) break;
          const n = fs.readvSync(input.fd, views, offset + got);
          if (n === 0) break;
          got += n;
          let left = skip + n;
          while (span < words.length && left >= words[span + 1]) {
            left -= words[span + 1];
            span += 2;
          }
          skip = left;
        }
        return got;
      },
      begin() {
        if (output === null) {
          throw new Refusal(api.outcomes.notFound, undefined, undefined,
                            api.noOutputName(inputPath, separators));
        }
        try {
          const found = outputTarget(output);
          target = found.target;
          replacesInput = found.stat !== null && found.stat.dev === input.stat.dev &&
            found.stat.ino === input.stat.ino;
          // An old output is replaced only where the program would write it: a plain file this
          // user may write (the input, already proven writable, aside).
          if (found.stat !== null && !replacesInput) {
            if (found.stat.isDirectory()) throw becauseOf('is_folder', `${target} is a folder`);
            if (!found.stat.isFile()) throw becauseOf('not_a_file', `${target} is not a file`);
            refuseUnwritable(target, found.stat);
          }
          // The conversion takes the output's name only once it is whole.
          temp = path.join(path.dirname(target), `.palmconv-${randomBytes(6).toString('hex')}.tmp`);
          tempFd = fs.openSync(temp, 'wx', 0o666);
          if (found.stat !== null) {
            try {
              fs.fchmodSync(tempFd, Number(found.stat.mode & 0o7777n));
            } catch {
              // The mode is kept where the system allows; the conversion matters more.
            }
          }
          return 0;
        } catch (error) {
          if (tempFd === null) temp = null;
          throw new Refusal(api.outcomes.notFound, error, output);
        }
      },
      write(block) {
        for (let done = 0; done < block.length;) done += fs.writeSync(tempFd, block, done);
        return true;
      },
    });
    // Replacing the input replaces the only copy: its conversion must be on the disk first.
    if (replacesInput) fs.fsyncSync(tempFd);
    const fd = tempFd;
    tempFd = null;
    fs.closeSync(fd);
    fs.closeSync(input.fd);
    input.fd = null;
    try {
      fs.renameSync(temp, target);
    } catch (cause) {
      throw api.failure(api.outcomes.notFound, cause, output);
    }
    temp = null;
    return output;
  } catch (error) {
    if (error instanceof PalmconvError) throw error;
    throw api.failure(api.outcomes.notWritten, error, output);
  } finally {
    // What a failure leaves open or half made is undone; the failure itself is what is thrown.
    for (const fd of [tempFd, input.fd]) {
      if (fd === null) continue;
      try {
        fs.closeSync(fd);
      } catch {
        // Nothing more can be done for a descriptor that will not close.
      }
    }
    if (temp !== null) {
      try {
        fs.rmSync(temp, { force: true });
      } catch {
        // A temporary file that cannot be removed is left; the output's path is untouched.
      }
    }
  }
}

module.exports = { convert, outputName, convertFile, PalmconvError };
