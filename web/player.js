// SPDX-License-Identifier: MIT
// Plays a tape image through Web Audio as its WAV samples, square levels at
// 4800 per second. The audio runs at 48000 frames per second, ten frames per
// sample, so that no resampling smooths the edges; the samples are made from
// the tape image a few seconds at a time, just ahead of the sound.

export const SAMPLE_RATE = 4800;
export const PLAY_RATE = 48000;

const CHUNK_BYTES = 3000; // 5 s of sound
const AHEAD = 10; // seconds scheduled ahead of the sound

// One unsigned 8-bit sample as an audio level: 224 is 0.75, 32 is -0.75.
const level = (sample) => (sample - 128) / 128;

// An AudioBuffer holding samples at the context's rate, each held for as
// many frames as its time spans.
export function sampleBuffer(context, samples) {
  const rate = context.sampleRate;
  const frames = Math.round((samples.length * rate) / SAMPLE_RATE);
  const buffer = context.createBuffer(1, frames, rate);
  const data = buffer.getChannelData(0);
  for (let frame = 0; frame < frames; ++frame) {
    data[frame] = level(samples[Math.floor((frame * SAMPLE_RATE) / rate)]);
  }
  return buffer;
}

export class Player {
  // converter: a Converter (converter.js); tape: the tape image's bytes.
  constructor(context, converter, tape) {
    this.context = context;
    this.converter = converter;
    this.tape = tape;
    this.duration = tape.length / 600;
    this.sources = [];
    this.timer = null;
    this.start = null;
    this.stoppedAt = 0;
  }

  // Starts the sound a moment from now (at once in an OfflineAudioContext,
  // where all of it is scheduled).
  play() {
    const { context } = this;
    const rate = context.sampleRate;
    const offline = typeof OfflineAudioContext !== "undefined" &&
      context instanceof OfflineAudioContext;
    this.start = offline ? 0 : Math.ceil((context.currentTime + 0.1) * rate) / rate;
    this.next = 0;
    this.fill(offline ? Infinity : AHEAD);
    if (!offline) {
      this.timer = setInterval(() => this.fill(AHEAD), 1000);
    }
  }

  // Schedules chunks until the sound is scheduled seconds ahead.
  fill(seconds) {
    const { context, tape } = this;
    while (this.next < tape.length &&
           this.start + this.next / 600 < context.currentTime + seconds) {
      const count = Math.min(CHUNK_BYTES, tape.length - this.next);
      const source = context.createBufferSource();
      source.buffer = sampleBuffer(context, this.converter.samples(tape, this.next, count));
      source.connect(context.destination);
      source.start(this.start + this.next / 600);
      source.onended = () => {
        this.sources = this.sources.filter((s) => s !== source);
      };
      this.sources.push(source);
      this.next += count;
    }
  }

  // Halts the sound where it is; elapsed stays there.
  stop() {
    this.stoppedAt = this.elapsed;
    clearInterval(this.timer);
    this.timer = null;
    for (const source of this.sources) {
      source.onended = null;
      source.stop();
    }
    this.sources = [];
    this.start = null;
  }

  get playing() {
    return this.start !== null && this.elapsed < this.duration;
  }

  // Seconds of the tape image played so far.
  get elapsed() {
    if (this.start === null) {
      return this.stoppedAt;
    }
    return Math.min(Math.max(this.context.currentTime - this.start, 0), this.duration);
  }
}
