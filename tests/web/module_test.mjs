// SPDX-License-Identifier: MIT
// The WebAssembly module under Node: the programs' bytes, from the same code.
//
//   node module_test.mjs --web DIR [--bitpulse PROGRAM] [--bitpulse-play PROGRAM]
//
// The rate of audio files is checked on files that ffmpeg makes, where it is
// installed.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { test } from "node:test";
import { native, options, pseudoRandom, sha256, signalModel, signalWavModel } from "./common.mjs";

const { loadConverter } = await import(pathToFileURL(resolve(options.web, "converter.js")));
const { encodedAudio, loadReader } = await import(pathToFileURL(resolve(options.web, "reading.js")));
const wasm = readFileSync(join(options.web, "bitpulse.wasm"));
const converter = await loadConverter(wasm);
const folder = mkdtempSync(join(tmpdir(), "bitpulse-web-"));
process.on("exit", () => rmSync(folder, { recursive: true, force: true }));

// The parts are views of the module's memory: each is copied as it comes.
const join_ = (parts) => Buffer.concat(Array.from(parts, (part) => Buffer.from(part)));
const wav = (tape) => join_(converter.wavParts(tape));
const signalWav = (tape) => {
  converter.holdTape(tape);
  return join_(converter.signalWavParts());
};

test("imports nothing", () => {
  assert.deepEqual(WebAssembly.Module.imports(new WebAssembly.Module(wasm)), []);
});

test("the header of an empty tape image", () => {
  const expected = Buffer.concat([
    Buffer.from("RIFF"), Buffer.from([36, 0, 0, 0]), Buffer.from("WAVEfmt "),
    Buffer.from([16, 0, 0, 0, 1, 0, 1, 0, 0xc0, 0x12, 0, 0, 0xc0, 0x12, 0, 0, 1, 0, 8, 0]),
    Buffer.from("data"), Buffer.from([0, 0, 0, 0]),
  ]);
  assert.deepEqual(wav(new Uint8Array(0)), expected);
});

test("the program's bytes for a pseudo-random tape image", () => {
  const tape = pseudoRandom(200000, 2026);
  const digest = sha256(wav(tape));
  assert.equal(digest, "6ed1eeb83c8d7d5be47be7046454eb6dd30880479377c89052630e454cccc353");
  if (options.bitpulse) {
    assert.equal(digest, sha256(native(folder, "t.bin", tape)));
  }
});

test("runs longer than the module's buffer, and parts of a tape image", () => {
  const tape = pseudoRandom(converter.run + 5, 9);
  const whole = wav(tape);
  assert.equal(whole.length, 44 + 8 * tape.length);
  assert.deepEqual(Buffer.from(converter.samples(tape.subarray(converter.run - 2, converter.run + 2))),
                   whole.subarray(44 + 8 * (converter.run - 2), 44 + 8 * (converter.run + 2)));
});

test("refuses a tape image larger than the header can state", () => {
  assert.equal(converter.maxTapeSize, 536870907);
  assert.throws(() => converter.wavParts({ length: 536870908 }).next(), RangeError);
});

// The WAV file for any player: bitpulse-play's bytes, and the rule's.
test("the 48 kHz WAV file", async (t) => {
  const cases = [
    ["empty", new Uint8Array(0)],
    ["one byte", Uint8Array.of(0xa5)],
    ["all ones and zeros", Uint8Array.of(0xff, 0x00, 0xff)],
    // Over one slice of frames, which then ends inside a byte.
    ["pseudo-random", pseudoRandom(60000, 7)],
  ];
  for (const [name, tape] of cases) {
    await t.test(name, () => {
      const got = signalWav(tape);
      assert.equal(got.length, converter.signalWavSize(tape.length));
      assert.equal(sha256(got), sha256(signalWavModel(tape)));
      if (options["bitpulse-play"]) {
        assert.equal(sha256(got), sha256(native(folder, "p.bin", tape, options["bitpulse-play"])));
      }
    });
  }
});

test("any span of the signal's frames, rest and parts of bytes included", () => {
  const tape = pseudoRandom(40, 11);
  const model = Buffer.from(signalModel(tape).buffer);
  converter.holdTape(tape);
  const total = 48000 + 80 * 40;
  assert.equal(converter.frames, total);
  for (const [first, count] of [[0, 10], [23995, 20], [24037, 100], [24080, 80], [24003, 3],
                                [total - 24010, 30], [total - 50, 100], [total, 10], [0, total]]) {
    const got = Buffer.from(converter.signalFrames(first, count));
    const end = Math.min(first + count, total);
    assert.deepEqual(got, model.subarray(2 * first, 2 * end), `${first} + ${count}`);
  }
});

test("refuses a tape image whose 48 kHz WAV file the header cannot state", () => {
  const max = converter.maxSignalTapeSize;
  assert.equal(max, Math.floor((0xffffffff - 36 - 96000) / 160));
  converter.holdTape(new Uint8Array(max + 1));
  assert.throws(() => converter.signalWavParts().next(), RangeError);
});

// The rate the page has the browser decode a recording at: the one its
// samples are stored at, found in the headers, wherever they are.
test("the volume takes bitpulse-play's percents only, and stays set between calls", () => {
  for (const percent of [0, 134, 57.5, NaN]) {
    assert.throws(() => converter.setVolume(percent, false), RangeError, String(percent));
  }
  converter.setVolume(57, true);
  converter.holdTape(Uint8Array.of(0x80));
  const frames = new Int16Array(converter.signalFrames(24000, 20).slice().buffer);
  assert.deepEqual(Array.from(frames), [...Array(10).fill(-14008), ...Array(10).fill(14008)]);
  converter.setVolume(100, false);
});

test("recordings told from tape images by their first bytes", () => {
  const riff = (fmt) => Buffer.concat([Buffer.from("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0", "latin1"), fmt,
                                       Buffer.from("data\0\0\0\0")]);
  const mono = Buffer.from([1, 0, 1, 0, 0xc0, 0x12, 0, 0, 0xc0, 0x12, 0, 0, 1, 0, 8, 0]);
  const none = Buffer.from([1, 0, 0, 0, 0xc0, 0x12, 0, 0, 0xc0, 0x12, 0, 0, 1, 0, 8, 0]);
  for (const [name, head, expected] of [
    ["a WAV file", riff(mono), true],
    ["FLAC", Buffer.from("fLaC\0\0\0\x22"), true],
    ["Ogg", Buffer.from("OggS\0\x02"), true],
    ["an ID3 tag", Buffer.from("ID3\x03\0\0\0\0\x10\x7f", "latin1"), true],
    ["an MPEG frame", Buffer.from([0xff, 0xfb, 0x90, 0x64]), true],
    ["a WAV file with no channels", riff(none), false],
    ["RIFF but not WAVE", Buffer.from("RIFF\x24\0\0\0AVI LIST"), false],
    ["ones", Buffer.alloc(64, 0xff), false],
    ["zeros", Buffer.alloc(64), false],
    ["an ID3 lookalike", Buffer.from("ID3\xff\xff\xff\xff\xff\xff\xff", "latin1"), false],
    ["a pseudo-random tape", Buffer.from(pseudoRandom(4096, 9)), false],
    ["nothing", Buffer.alloc(0), false],
  ]) {
    assert.equal(converter.isRecording(new Uint8Array(head)), expected, name);
  }
});

test("the rate of audio files, from their headers", async (t) => {
  if (spawnSync("ffmpeg", ["-version"]).status !== 0) {
    t.skip("needs ffmpeg");
    return;
  }
  const reader = await loadReader(wasm);
  const cases = [
    ["a.wav", 96000, []],
    ["a.flac", 44100, ["-c:a", "flac"]],
    ["a.oga", 32000, ["-c:a", "flac"]], // FLAC in Ogg
    ["a.ogg", 22050, ["-c:a", "libvorbis"]],
    ["a.opus", 48000, ["-c:a", "libopus"], { input: 16000 }], // Opus decodes at 48 kHz
    ["a.mp3", 32000, ["-c:a", "libmp3lame"]], // behind an ID3v2 tag
    ["a.aac", 24000, ["-c:a", "aac"]], // ADTS
    // The sample description at the end, after 10 s of samples, and at the
    // start.
    ["long.m4a", 44100, ["-c:a", "aac"], { seconds: 10 }],
    ["fast.m4a", 16000, ["-c:a", "aac", "-movflags", "+faststart"]],
    ["a.webm", 48000, ["-c:a", "libopus"], { input: 24000 }],
    ["a.mka", 11025, ["-c:a", "libvorbis"]],
    ["a.aiff", 8000, []],
  ];
  for (const [name, rate, codec, { input = rate, seconds = 0.2 } = {}] of cases) {
    await t.test(name, async () => {
      const file = join(folder, name);
      const made = spawnSync("ffmpeg", ["-loglevel", "error", "-f", "lavfi", "-i",
        `sine=frequency=440:duration=${seconds}:sample_rate=${input}`, ...codec, file]);
      assert.equal(made.status, 0, String(made.stderr));
      assert.equal(await reader.fileRate(new Blob([readFileSync(file)])), rate);
    });
  }
  await t.test("not audio", async () => {
    writeFileSync(join(folder, "a.txt"), "not audio at all\n".repeat(10000));
    assert.equal(await reader.fileRate(new Blob([readFileSync(join(folder, "a.txt"))])), 0);
  });
});

// What the reading worker gives the browser's AudioDecoder: the codec's own
// packets, each whole, none left out and no header among them, as ffprobe
// finds them; the FLAC files span more than one slice of the file.
test("compressed files cut into their codec's packets", async (t) => {
  if (spawnSync("ffprobe", ["-version"]).status !== 0) {
    t.skip("needs ffmpeg");
    return;
  }
  const noise = (rate, channels, seconds) => ["-f", "lavfi", "-i",
    `anoisesrc=r=${rate}:d=${seconds}:a=0.5,aformat=channel_layouts=${channels === 1 ? "mono" : "stereo"}`];
  const cases = [
    ["a.flac", "flac", 48000, 2, [...noise(48000, 2, 30), "-c:a", "flac"]],
    ["b.flac", "flac", 22050, 1, [...noise(22050, 1, 5), "-c:a", "flac", "-sample_fmt", "s32"]],
    ["a.oga", "flac", 44100, 1, [...noise(44100, 1, 30), "-c:a", "flac"]],
    ["a.ogg", "vorbis", 44100, 2, [...noise(44100, 2, 5), "-c:a", "libvorbis"]],
    ["a.opus", "opus", 48000, 1, [...noise(16000, 1, 5), "-c:a", "libopus"]],
    ["a.mp3", "mp3", 44100, 2, [...noise(44100, 2, 5), "-c:a", "libmp3lame"]], // ID3v2, Info
    ["b.mp3", "mp3", 16000, 1, [...noise(16000, 1, 5), "-c:a", "libmp3lame", "-id3v2_version", "0"]],
  ];
  // The same FLAC file behind an ID3v2 tag, as some taggers write it.
  const tag = Buffer.from("ID3\x04\x00\x00\x00\x00\x00\x14" + "\x00".repeat(20), "latin1");
  cases.push(["tagged.flac", "flac", 22050, 1, null]);
  for (const [name, codec, sampleRate, numberOfChannels, args] of cases) {
    await t.test(name, async () => {
      const file = join(folder, name);
      let bytes;
      if (args) {
        const made = spawnSync("ffmpeg", ["-loglevel", "error", "-y", ...args, file]);
        assert.equal(made.status, 0, String(made.stderr));
        bytes = readFileSync(file);
      } else {
        bytes = Buffer.concat([tag, readFileSync(join(folder, "b.flac"))]);
      }
      const probed = spawnSync("ffprobe", ["-v", "error", "-select_streams", "a:0", "-show_entries",
                                           "packet=size", "-of", "csv=p=0",
                                           args ? file : join(folder, "b.flac")], { encoding: "utf8" });
      // A packet with side data has a field more, on a line of its own.
      const expected = probed.stdout.split("\n").filter(Boolean).map((line) => parseInt(line, 10));
      const audio = await encodedAudio(new Blob([bytes]));
      assert.deepEqual([audio.config.codec, audio.config.sampleRate, audio.config.numberOfChannels],
                       [codec, sampleRate, numberOfChannels]);
      const sizes = [];
      let last = -1;
      for await (const { data, timestamp } of audio.chunks()) {
        sizes.push(data.length);
        assert.ok(timestamp > last, "in order");
        last = timestamp;
      }
      assert.deepEqual(sizes, expected);
    });
  }
  await t.test("not compressed audio", async () => {
    assert.equal(await encodedAudio(new Blob([readFileSync(join(folder, "a.wav"))])), null);
  });
});
