// SPDX-License-Identifier: MIT
// The programs' signal code compiled to WebAssembly (bitpulse.wasm), for the
// page's worker and for Node: the bytes the programs write, from the same
// code. Parts are handed out as views of the module's memory, valid until
// the next call: copy what must last (a Blob copies when made).

// Instantiates the module from its bytes.
export async function loadConverter(bytes) {
  const { instance } = await WebAssembly.instantiate(bytes, {});
  return new Converter(instance.exports);
}

export class Converter {
  constructor(exports) {
    this.exports = exports;
    this.run = exports.run_size();
    this.maxTapeSize = exports.max_tape_size();
    this.frameRate = exports.frame_rate();
    this.maxSignalTapeSize = exports.max_signal_tape_size();
  }

  view(at, length) {
    return new Uint8Array(this.exports.memory.buffer, at, length);
  }

  // The 44 header bytes of the WAV file of a tape image of n bytes.
  header(n) {
    return this.view(this.exports.header(n), 44).slice();
  }

  // Whether a file that starts with head (a few KiB) is a recording, not a
  // tape image.
  isRecording(head) {
    const { exports } = this;
    const part = head.subarray(0, exports.read_window_size());
    this.view(exports.read_window(), part.length).set(part);
    return Boolean(exports.looks_like_recording(part.length));
  }

  // The samples of a run of tape bytes (at most this.run).
  samples(run) {
    const { exports } = this;
    this.view(exports.tape_buffer(), run.length).set(run);
    exports.expand(run.length);
    return this.view(exports.sample_buffer(), 8 * run.length);
  }

  // The WAV file of tape: its header, then its samples a run at a time.
  *wavParts(tape) {
    if (tape.length > this.maxTapeSize) {
      throw new RangeError("Tape image too large");
    }
    yield this.header(tape.length);
    for (let at = 0; at < tape.length; at += this.run) {
      yield this.samples(tape.subarray(at, at + this.run));
    }
  }

  // The frames of the 48 kHz signal of a tape image of n bytes, and the size
  // of its WAV file.
  signalFrameCount(n) {
    return this.exports.signal_frame_count(n);
  }

  signalWavSize(n) {
    return this.exports.signal_wav_size(n);
  }

  // The levels of the signal's frames from now on, as bitpulse-play's
  // --volume percent and --invert set them. A RangeError for a percent
  // outside 1 to 133 or not whole.
  setVolume(percent, invert) {
    if (!this.exports.signal_volume(percent, invert)) {
      throw new RangeError(`No such volume: ${percent}`);
    }
  }

  // Holds tape in the module for the signal's frames. A RangeError when
  // there is no room.
  holdTape(tape) {
    const at = this.exports.signal_tape(tape.length);
    if (!at) {
      throw new RangeError("No room for the tape image");
    }
    this.view(at, tape.length).set(tape);
    this.held = tape.length;
    this.frames = this.signalFrameCount(tape.length);
  }

  // Up to count frames of the held tape's signal from frame first, as 16-bit
  // little-endian bytes; fewer at the end.
  signalFrames(first, count) {
    const made = this.exports.signal_frames(first, count);
    return this.view(this.exports.frame_buffer(), 2 * made);
  }

  // The WAV file of the held tape's 48 kHz signal: its header, then its
  // frames in large slices.
  *signalWavParts() {
    if (this.held > this.maxSignalTapeSize) {
      throw new RangeError("Tape image too large");
    }
    yield this.view(this.exports.signal_header(), 44);
    const slice = 4 * 1024 * 1024;
    for (let at = 0; at < this.frames; at += slice) {
      yield this.signalFrames(at, slice);
    }
  }
}
