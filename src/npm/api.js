// The calls the package offers, over an instantiated converter; shared by the Node and browser
// entries.

/** A conversion refused or failed: `message` is the program's, `code` its status name. */
export class PalmconvError extends Error {
  constructor(message, code, options, reason = '') {
    super(message, options);
    this.name = 'PalmconvError';
    this.code = code;
    // Why, in words for a person: the facts the converter found, or the system's words.
    this.reason = reason;
  }

  toString() {
    return this.reason === '' ? super.toString() : `${super.toString()}: ${this.reason}`;
  }
}

// Thrown by a handler to end the conversion with `outcome`, `cause` being what went wrong, and
// `output` the output path it concerns, if any.
export class Refusal {
  constructor(outcome, cause, output, reason) {
    this.outcome = outcome;
    this.cause = cause;
    this.output = output;
    this.reason = reason;
  }
}

// A cause that says which reason it is: the program's words for it, with no system's words.
export function becauseOf(kind, message) {
  return Object.assign(new Error(message), { palmconvReason: kind });
}

// The converter's calls, over the instantiated module `m`.
export function makeApi(m) {
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  // The conversion under way: how its input is read and its output taken.
  let job = null;

  m.palmconvRead = (offset, spans, count) => {
    try {
      const words = new Uint32Array(m.HEAPU8.buffer, spans, count * 2);
      return job.read(offset, words);
    } catch (error) {
      job.error ??= error;
      return 0;
    }
  };
  m.palmconvBegin = (total) => {
    try {
      return job.begin(total);
    } catch (error) {
      if (error instanceof Refusal) {
        job.error ??= error.cause;
        job.output ??= error.output;
        job.reason ??= error.reason;
        return error.outcome;
      }
      job.error ??= error;
      return outcomes.notWritten;
    }
  };
  m.palmconvWrite = (pointer, n) => {
    try {
      return job.write(m.HEAPU8.subarray(pointer, pointer + n));
    } catch (error) {
      job.error ??= error;
      return false;
    }
  };

  const outcomes = {
    fileNotFound: m._palmconv_npm_unreadable(),
    notFound: m._palmconv_npm_output_not_found(),
    notWritten: m._palmconv_npm_output_not_written(),
  };

  // The words for what JavaScript saw go wrong (`cause`) in a conversion that ended in
  // `outcome`, about the output at `output` where it concerns the output.
  function reasonOf(outcome, cause, output) {
    if (cause === undefined) return '';
    let kind = cause.palmconvReason;
    let words = '';
    if (kind === undefined) {
      kind = outcome === outcomes.notWritten ? 'output_not_written' : 'not_opened';
      // A system error's message is "CODE: words, call 'path'": its words, as the system says them.
      const said = typeof cause.code === 'string' && /^[A-Z0-9_]+: ([^,]*)/.exec(String(cause.message));
      words = said ? said[1].charAt(0).toUpperCase() + said[1].slice(1) : String(cause.message ?? cause);
    }
    const about = outcome === outcomes.fileNotFound ? '' : output ?? '';
    return withString(kind, (kindPointer) => withString(words, (wordsPointer) =>
      withString(about, (outputPointer) =>
        m.UTF8ToString(m._palmconv_npm_explain(kindPointer, wordsPointer, outputPointer)))));
  }

  // The error for `outcome`, with what JavaScript saw go wrong as its cause, and why in words:
  // `reason`, or the words for the cause, about the output at `output` where it concerns it.
  function failure(outcome, cause, output, reason) {
    let why = reason ?? '';
    if (why === '') {
      try {
        why = reasonOf(outcome, cause, output);
      } catch {
        // Without memory for the words, the status and the message still tell.
      }
    }
    return new PalmconvError(m.UTF8ToString(m._palmconv_npm_message(outcome)),
      m.UTF8ToString(m._palmconv_npm_status(outcome)), cause === undefined ? undefined : { cause },
      why);
  }

  // Runs one conversion of `size` input bytes with the given reader and writer; throws the
  // outcome's error unless it converted.
  function run(size, handlers) {
    if (job !== null) throw new Error('palmconv: a conversion is already under way');
    job = { error: undefined, ...handlers };
    let outcome;
    let error;
    let output;
    let reason = '';
    try {
      outcome = m._palmconv_npm_convert(size);
      reason = job.reason ?? m.UTF8ToString(m._palmconv_npm_reason());
    } catch (error) {
      // A fault inside the converter (out of its memory): the output is not made.
      job.error ??= error;
      outcome = outcomes.notWritten;
    } finally {
      error = job.error;
      output = job.output;
      job = null;
    }
    if (outcome !== 0) throw failure(outcome, error, output, reason);
  }

  // Calls `use` with `text` (UTF-8, NUL-terminated) in the converter's memory and its size.
  function withString(text, use) {
    const bytes = encoder.encode(text);
    const pointer = m._malloc(bytes.length + 1);
    if (pointer === 0) throw failure(outcomes.notWritten);
    try {
      m.HEAPU8.set(bytes, pointer);
      m.HEAPU8[pointer + bytes.length] = 0;
      return use(pointer, bytes.length);
    } finally {
      m._free(pointer);
    }
  }

  // The path rule for `path`, with `separators` between folders; null when it refuses.
  function ruledPath(path, separators) {
    if (typeof path !== 'string') throw new TypeError('palmconv: a name must be a string');
    return withString(separators, (separatorsPointer) => withString(path, (pointer, size) => {
      const output = m._palmconv_npm_output_name(pointer, size, separatorsPointer);
      return output === 0 ? null : decoder.decode(m.HEAPU8.slice(output, output + size));
    }));
  }

  // Converts a whole database held in memory.
  function convert(bytes) {
    if (!(bytes instanceof Uint8Array)) {
      throw new TypeError('palmconv: convert() takes the database as a Uint8Array');
    }
    let output = null;
    let done = 0;
    run(bytes.length, {
      read(offset, words) {
        const heap = m.HEAPU8;
        let got = 0;
        for (let i = 0; i < words.length; i += 2) {
          const start = offset + got;
          const end = Math.min(start + words[i + 1], bytes.length);
          if (start >= end) break;
          heap.set(bytes.subarray(start, end), words[i]);
          got += end - start;
          if (end - start < words[i + 1]) break;
        }
        return got;
      },
      begin(total) {
        output = new Uint8Array(total);
        return 0;
      },
      write(block) {
        output.set(block, done);
        done += block.length;
        return true;
      },
    });
    return output;
  }

  return {
    convert,
    outputName: (name) => ruledPath(name, '/'),
    ruledPath,
    noOutputName: (path, separators) => withString(separators, (separatorsPointer) =>
      withString(path, (pointer) =>
        m.UTF8ToString(m._palmconv_npm_no_output_name(pointer, separatorsPointer)))),
    run,
    heapView: (pointer, size) => m.HEAPU8.subarray(pointer, pointer + size),
    failure,
    outcomes,
  };
}
