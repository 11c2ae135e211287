// SPDX-License-Identifier: MIT
// Hands a recording's samples from the audio thread straight to the reading
// worker, a block at a time, so that nothing of it piles up on the way. It
// stands alone: it imports nothing, so that it also loads from a data URL.
//
//   in:  { port }   the reading worker's port: { frames } (one channel,
//                   a Float32Array) as they come, then { end }
//        { stop }   the last frames, then { end }, and the node stops
// A render quantum without input (the source not started yet) is silence.

const BLOCK = 2048;

class CaptureProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.out = null;
    this.block = new Float32Array(BLOCK);
    this.filled = 0;
    this.open = true;
    this.port.onmessage = ({ data }) => {
      if (data.port) {
        this.out = data.port;
      } else if (data.stop && this.open) {
        this.open = false;
        this.send();
        this.out?.postMessage({ end: true });
      }
    };
  }

  send() {
    if (this.filled > 0 && this.out) {
      const frames = this.block.slice(0, this.filled);
      this.out.postMessage({ frames }, [frames.buffer]);
    }
    this.filled = 0;
  }

  process(inputs) {
    if (!this.open || !this.out) {
      return this.open;
    }
    const input = inputs[0][0];
    const length = input ? input.length : 128;
    for (let at = 0; at < length;) {
      const n = Math.min(length - at, BLOCK - this.filled);
      if (input) {
        this.block.set(input.subarray(at, at + n), this.filled);
      } else {
        this.block.fill(0, this.filled, this.filled + n);
      }
      this.filled += n;
      at += n;
      if (this.filled === BLOCK) {
        this.send();
      }
    }
    return true;
  }
}

registerProcessor("bitpulse-capture", CaptureProcessor);
