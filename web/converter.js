// SPDX-License-Identifier: MIT
// Tape image to WAV image, done by bitpulse's own format code compiled to
// WebAssembly (bitpulse.wasm): the same bytes the program writes.

// Loads the module from a URL (the page) or from its bytes (Node).
export async function loadConverter(source = new URL("bitpulse.wasm", import.meta.url)) {
  let bytes = source;
  if (typeof source === "string" || source instanceof URL) {
    const response = await fetch(source);
    if (!response.ok) {
      throw new Error(`Unable to load ${source}: ${response.status}`);
    }
    bytes = await response.arrayBuffer();
  }
  const { instance } = await WebAssembly.instantiate(bytes, {});
  return new Converter(instance.exports);
}

export class Converter {
  constructor(exports) {
    this.exports = exports;
    this.run = exports.run_size();
    this.maxTapeSize = exports.max_tape_size();
  }

  // The 44 header bytes for a tape image of n bytes.
  header(n) {
    const at = this.exports.header(n);
    return new Uint8Array(this.exports.memory.buffer, at, 44).slice();
  }

  // The samples of tape[first] to tape[first + count - 1], handed to use()
  // a run at a time (a view that is only valid during the call).
  eachSamples(tape, first, count, use) {
    const { exports } = this;
    for (let at = first; at < first + count; at += this.run) {
      const run = Math.min(this.run, first + count - at);
      new Uint8Array(exports.memory.buffer, exports.tape_buffer(), run).set(
        tape.subarray(at, at + run));
      exports.expand(run);
      use(new Uint8Array(exports.memory.buffer, exports.sample_buffer(), 8 * run));
    }
  }

  // The samples of tape[first] to tape[first + count - 1], copied out.
  samples(tape, first, count) {
    const out = new Uint8Array(8 * count);
    let filled = 0;
    this.eachSamples(tape, first, count, (run) => {
      out.set(run, filled);
      filled += run.length;
    });
    return out;
  }

  // The whole WAV image as a list of byte arrays: the header, then the
  // samples a run at a time (new Blob(parts) makes the file).
  wavParts(tape) {
    if (tape.length > this.maxTapeSize) {
      throw new RangeError("Tape image too large");
    }
    const parts = [this.header(tape.length)];
    this.eachSamples(tape, 0, tape.length, (run) => parts.push(run.slice()));
    return parts;
  }
}
