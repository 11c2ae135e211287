// SPDX-License-Identifier: MIT
// bitpulse-decode's decoder compiled to WebAssembly (bitpulse.wasm), for the
// page's reading worker and for Node: a WAV file is read as the program
// reads it, through its own WAV reader; other audio comes as the samples the
// browser decoded or recorded. The decoder decides everything; this side
// moves the file's bytes and the samples in, and the tape image's bytes and
// the report out.

// Instantiates the module from its bytes.
export async function loadReader(bytes) {
  const { instance } = await WebAssembly.instantiate(bytes, {});
  return new TapeReader(instance.exports);
}

// A File or Blob is read in slices of this size, each handed on a window at
// a time.
const SLICE = 4 * 1024 * 1024;

export class TapeReader {
  constructor(exports) {
    this.exports = exports;
    this.windowSize = exports.read_window_size();
    this.maxBlock = exports.read_max_block();
  }

  bytes(at, length) {
    return new Uint8Array(this.exports.memory.buffer, at, length);
  }

  // A zero-ended text in the module's memory.
  text(at) {
    const memory = new Uint8Array(this.exports.memory.buffer);
    let end = at;
    while (memory[end]) {
      ++end;
    }
    return new TextDecoder().decode(memory.subarray(at, end));
  }

  // The words of a WAV reader's error code (negative), as bitpulse-decode
  // says them, and whether they name another container.
  words(code) {
    return this.text(this.exports.wav_error_words(code));
  }

  namesContainer(code) {
    return Boolean(this.exports.wav_error_names_container(code));
  }

  // Whether the browser may decode a file that the WAV reader refused so.
  browserMayDecode(code) {
    return Boolean(this.exports.wav_error_browser_may_decode(code));
  }

  // A copy of the tape image's bytes that the last call completed.
  taken() {
    return this.bytes(this.exports.tape_out(), this.exports.tape_out_size()).slice();
  }

  // Each window of a Blob's bytes, in order, to look(size); stops when it
  // returns other than 0, and gives that back.
  async windows(blob, look, onprogress) {
    const window = this.bytes(this.exports.read_window(), this.windowSize);
    for (let at = 0; at < blob.size; at += SLICE) {
      const slice = new Uint8Array(await blob.slice(at, at + SLICE).arrayBuffer());
      for (let i = 0; i < slice.length; i += this.windowSize) {
        const part = slice.subarray(i, i + this.windowSize);
        window.set(part);
        const answer = look(part.length);
        if (answer !== 0) {
          return answer;
        }
      }
      onprogress(Math.min(1, (at + slice.length) / blob.size));
    }
    return 0;
  }

  // Reads a WAV file as bitpulse-decode does. The result (see finish), or
  // { error } with the reader's error code when it cannot.
  async readWav(blob, invert, onprogress = () => {}) {
    const { exports } = this;
    exports.read_wav_start(invert);
    const parts = [];
    let status = await this.windows(blob, (size) => {
      const answer = exports.read_wav(size);
      parts.push(this.taken());
      return answer;
    }, onprogress);
    if (status === 0) {
      status = exports.read_wav_end();
    }
    if (status < 0) {
      return { error: status };
    }
    return this.finish(parts, exports.read_wav_frames());
  }

  // Samples' reading begins: 0, or the error code of a rate or a channel
  // count that a WAV file could not have either.
  start(rate, channels, invert) {
    return this.exports.read_start(rate, channels, invert);
  }

  // Feeds interleaved frames of the channels given to start; returns the
  // decoder's state (read_state), the bytes completed, and the peak level
  // in dBFS with its words.
  feed(frames, channels) {
    const { exports } = this;
    const block = new Float32Array(exports.memory.buffer, exports.read_frames(),
                                   this.maxBlock * channels);
    const parts = [];
    let state = 0;
    let level = -Infinity;
    for (let at = 0; at < frames.length; at += block.length) {
      const part = frames.subarray(at, at + block.length);
      block.set(part);
      level = Math.max(level, exports.input_level(part.length / channels));
      state = exports.read_feed(part.length / channels);
      parts.push(this.taken());
    }
    return { state, parts, level, words: this.text(exports.level_words(level)) };
  }

  // Reads whole channels of samples at rate (one Float32Array each). The
  // result (see finish), or { error } as start gives it.
  readChannels(channels, rate, invert, onprogress = () => {}) {
    const error = this.start(rate, channels.length, invert);
    if (error < 0) {
      return { error };
    }
    const length = channels[0]?.length ?? 0;
    const fed = this.feedChannels(channels, (at) => onprogress(at / length));
    return this.finish(fed.parts, length);
  }

  // Feeds a slice of channels (one Float32Array each), after start; the
  // bytes completed, and whether the decoder needs no more. onprogress(at):
  // the frames of the slice fed so far, now and then.
  feedChannels(channels, onprogress = () => {}) {
    const count = channels.length;
    const length = channels[0]?.length ?? 0;
    const frames = new Float32Array(this.maxBlock * count);
    const parts = [];
    let told = 0;
    for (let at = 0; at < length; at += this.maxBlock) {
      const n = Math.min(this.maxBlock, length - at);
      let block = channels[0].subarray(at, at + n);
      if (count > 1) {
        for (let c = 0; c < count; ++c) {
          const channel = channels[c];
          for (let i = 0; i < n; ++i) {
            frames[i * count + c] = channel[at + i];
          }
        }
        block = frames.subarray(0, n * count);
      }
      const fed = this.feed(block, count);
      parts.push(...fed.parts);
      if (fed.state & 4) {
        return { parts, done: true };
      }
      if (at - told >= length / 100) {
        told = at;
        onprogress(at);
      }
    }
    return { parts, done: false };
  }

  // The end of the input: { found, tape (the bytes' parts), report (the
  // program's text), uncertain (places), frames (read) }.
  finish(parts, frames) {
    const { exports } = this;
    const state = exports.read_finish();
    parts.push(this.taken());
    return {
      found: Boolean(state & 1), tape: parts, frames,
      report: this.text(exports.read_report()), uncertain: exports.read_uncertain(),
    };
  }

  // The header of the WAV file of a recording: frames mono 32-bit float
  // samples at rate.
  recordingHeader(rate, frames) {
    return this.bytes(this.exports.recording_header(rate, frames),
                      this.exports.recording_header_size()).slice();
  }

  // The rate an audio file's samples are stored at, from its headers; 0
  // when it does not say.
  async fileRate(blob) {
    const { exports } = this;
    exports.rate_probe_start(blob.size);
    let rate = -1;
    while (rate < 0) {
      const from = exports.rate_probe_wanted();
      const window = this.bytes(exports.read_window(), this.windowSize);
      const part = new Uint8Array(await blob.slice(from, from + this.windowSize).arrayBuffer());
      window.set(part);
      rate = exports.rate_probe_look(part.length);
    }
    return rate;
  }
}
