// palmconv/promises: convertFile as a Promise, the conversion done in a worker thread so that the
// event loop goes on meanwhile. Threads are made as needed, up to one per processor, kept for the
// next conversion, and never keep the process alive while idle.
'use strict';

const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { PalmconvError } = require('./node.cjs');

const most = Math.max(1, typeof os.availableParallelism === 'function'
  ? os.availableParallelism() : os.cpus().length);
const idle = [];
const queue = [];
let threads = 0;

// The error a worker told of, made again in this thread.
function remade(failure) {
  let cause;
  if (failure.cause !== undefined) cause = Object.assign(new Error(failure.cause.message), failure.cause);
  const options = cause === undefined ? undefined : { cause };
  if (failure.palmconv) return new PalmconvError(failure.message, failure.code, options, failure.reason);
  const error = new Error(failure.message, options);
  error.name = failure.name;
  return error;
}

// Starts the next queued conversion on `worker`, or lets it wait, idle, for one.
function next(worker) {
  const job = queue.shift();
  if (job === undefined) {
    worker.unref();
    idle.push(worker);
    return;
  }
  worker.ref();
  worker.job = job;
  worker.postMessage({ inputPath: job.inputPath, outputPath: job.outputPath });
}

function spawn() {
  const worker = new Worker(path.join(__dirname, 'convert_worker.cjs'));
  threads += 1;
  worker.on('message', (reply) => {
    const job = worker.job;
    worker.job = undefined;
    if (reply.failure !== undefined) job.reject(remade(reply.failure));
    else job.resolve(reply.written);
    next(worker);
  });
  const lost = (error) => {
    // A thread that failed or ended takes its conversion with it; the queue goes on.
    if (worker.gone) return;
    worker.gone = true;
    threads -= 1;
    const at = idle.indexOf(worker);
    if (at >= 0) idle.splice(at, 1);
    if (worker.job !== undefined) {
      worker.job.reject(error ?? new Error('palmconv: the conversion thread ended'));
      worker.job = undefined;
    }
    if (queue.length > 0 && threads < most) next(spawn());
  };
  worker.on('error', lost);
  worker.on('exit', () => lost());
  return worker;
}

/**
 * Converts the file at `inputPath` into `outputPath` (by default the path rule's output beside
 * it) in another thread; resolves to the output path, or rejects with a PalmconvError.
 */
function convertFile(inputPath, outputPath) {
  if (typeof inputPath !== 'string') {
    return Promise.reject(new TypeError('palmconv: the input path must be a string'));
  }
  if (outputPath !== undefined && typeof outputPath !== 'string') {
    return Promise.reject(new TypeError('palmconv: the output path must be a string when given'));
  }
  return new Promise((resolve, reject) => {
    queue.push({ inputPath, outputPath, resolve, reject });
    const worker = idle.pop() ?? (threads < most ? spawn() : undefined);
    if (worker !== undefined) next(worker);
  });
}

module.exports = { convertFile, PalmconvError };
