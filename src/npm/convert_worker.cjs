// A thread of palmconv/promises: converts the files it is sent, one at a time, with the package's
// own convertFile, and sends back the path written or the refusal, told whole.
'use strict';

const { parentPort } = require('node:worker_threads');
const { convertFile, PalmconvError } = require('./node.cjs');

// What a thrown error keeps on its way between threads: its message, its status, and what the
// system reported (an fs error's code, errno, syscall and path).
function told(error) {
  const cause = error.cause;
  return {
    palmconv: error instanceof PalmconvError,
    name: error.name,
    message: error.message,
    code: error.code,
    reason: error.reason,
    cause: cause instanceof Error ? { message: cause.message, code: cause.code,
      errno: cause.errno, syscall: cause.syscall, path: cause.path } : undefined,
  };
}

parentPort.on('message', ({ inputPath, outputPath }) => {
  let reply;
  try {
    reply = { written: convertFile(inputPath, outputPath) };
  } catch (error) {
    reply = { failure: told(error) };
  }
  parentPort.postMessage(reply);
});
