// SPDX-License-Identifier: MIT
// Shared by the web tests: options, skipping, tape images made here, the
// native programs, and the rule of the 48 kHz signal, written out plainly.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";

export const { values: options } = parseArgs({
  options: {
    web: { type: "string" },
    bitpulse: { type: "string" },
    "bitpulse-play": { type: "string" },
    "bitpulse-decode": { type: "string" },
    python: { type: "string" },
    out: { type: "string" },
  },
  allowPositionals: true,
});

// Exit status that CTest reads as a skipped test.
export function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(77);
}

if (!options.web || !existsSync(join(options.web, "bitpulse.wasm"))) {
  skip("the web page is not built (needs clang-14, lld-14, wasi-libc, libc++-14-dev-wasm32)");
}

// The same bytes on every host: the end-to-end tests' 32-bit generator.
export function pseudoRandom(size, seed) {
  const out = new Uint8Array(size);
  let state = seed >>> 0;
  for (let i = 0; i < size; ++i) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    out[i] = state >>> 24;
  }
  return out;
}

export const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");

// What a native program writes for tape, converted in folder: bitpulse, or
// the one named (bitpulse-play writes the 48 kHz WAV file), with its options.
export function native(folder, name, tape, program = options.bitpulse, args = []) {
  const tapePath = join(folder, name);
  const wavPath = join(folder, `${name}.native.wav`);
  writeFileSync(tapePath, tape);
  execFileSync(program, [...args, tapePath, wavPath]);
  return readFileSync(wavPath);
}

// The 48 kHz signal of tape as 16-bit frames: half a second (24000 frames)
// of rest, every bit, most significant first, as ten frames of +24576 (set)
// or -24576 (clear), then the rest again.
export function signalModel(tape) {
  const frames = new Int16Array(48000 + 80 * tape.length);
  let at = 24000;
  for (const byte of tape) {
    for (let bit = 7; bit >= 0; --bit) {
      frames.fill((byte >> bit) & 1 ? 24576 : -24576, at, at + 10);
      at += 10;
    }
  }
  return frames;
}

// Its WAV file: PCM, one channel, 48000 frames per second, 16 bits.
export function signalWavModel(tape) {
  const frames = signalModel(tape);
  const wav = Buffer.alloc(44 + 2 * frames.length);
  wav.write("RIFFxxxxWAVEfmt ", 0, "latin1");
  wav.writeUInt32LE(36 + 2 * frames.length, 4);
  [16, 0, 0, 0, 1, 0, 1, 0].forEach((b, i) => (wav[16 + i] = b));
  wav.writeUInt32LE(48000, 24);
  wav.writeUInt32LE(96000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36, "latin1");
  wav.writeUInt32LE(2 * frames.length, 40);
  frames.forEach((v, i) => wav.writeInt16LE(v, 44 + 2 * i));
  return wav;
}
