// The calls the package offers, over an instantiated converter; shared by the Node and browser
// entries.

/** A conversion refused or failed: `message` is the program's, `code` its status name. */
export class PalmconvError extends Error {
  constructor(message, code, options) {
    super(message, options);
    this.name = 'PalmconvError';
    this.code = code;
  }
}

// Thrown by a handler to end the conversion with `outcome`, `cause` being what went wrong.
export class Refusal {
  constructor(outcome, cause) {
    this.outcome = outcome;
    this.cause = cause;
  }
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

  // The error for `outcome`, with what JavaScript saw go wrong as its cause.
  function failure(outcome, cause) {
    return new PalmconvError(m.UTF8ToString(m._palmconv_npm_message(outcome)),
      m.UTF8ToString(m._palmconv_npm_status(outcome)), cause === undefined ? undefined : { cause });
  }

  // Runs one conversion of `size` input bytes with the given reader and writer; throws the
  // outcome's error unless it converted.
  function run(size, handlers) {
    if (job !== null) throw new Error('palmconv: a conversion is already under way');
    job = { error: undefined, ...handlers };
    let outcome;
    let error;
    try {
      outcome = m._palmconv_npm_convert(size);
    } catch (error) {
      // A fault inside the converter (out of its memory): the output is not made.
      job.error ??= error;
      outcome = outcomes.notWritten;
    } finally {
      error = job.error;
      job = null;
    }
    if (outcome !== 0) throw failure(outcome, error);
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
    run,
    heapView: (pointer, size) => m.HEAPU8.subarray(pointer, pointer + size),
    failure,
    outcomes,
  };
}
