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
// finds them, and from MP4 and Matroska the priming and padding that ffprobe
// says the decoder drops (save Opus's pre-skip, which the browser's decoder
// drops by itself); the FLAC files and the video files span more than one
// slice of the file.
test("compressed files cut into their codec's packets", async (t) => {
  if (spawnSync("ffprobe", ["-version"]).status !== 0) {
    t.skip("needs ffmpeg");
    return;
  }
  const noise = (rate, channels, seconds) => ["-f", "lavfi", "-i",
    `anoisesrc=r=${rate}:d=${seconds}:a=0.5,aformat=channel_layouts=${channels === 1 ? "mono" : "stereo"}`];
  // A sound track after a video track, their samples interleaved.
  const video = ["-f", "lavfi", "-i", "testsrc2=size=960x540:rate=25:duration=10"];
  const videoOut = ["-c:v", "mpeg4", "-q:v", "1"];
  const cases = [
    ["a.flac", "flac", 48000, 2, [...noise(48000, 2, 30), "-c:a", "flac"]],
    ["b.flac", "flac", 22050, 1, [...noise(22050, 1, 5), "-c:a", "flac", "-sample_fmt", "s32"]],
    ["a.oga", "flac", 44100, 1, [...noise(44100, 1, 30), "-c:a", "flac"]],
    ["a.ogg", "vorbis", 44100, 2, [...noise(44100, 2, 5), "-c:a", "libvorbis"]],
    ["a.opus", "opus", 48000, 1, [...noise(16000, 1, 5), "-c:a", "libopus"]],
    ["a.mp3", "mp3", 44100, 2, [...noise(44100, 2, 5), "-c:a", "libmp3lame"]], // ID3v2, Info
    ["b.mp3", "mp3", 16000, 1, [...noise(16000, 1, 5), "-c:a", "libmp3lame", "-id3v2_version", "0"]],
    // The movie box after the samples, and before them.
    ["a.m4a", "mp4a.40.2", 48000, 2, [...noise(48000, 2, 5), "-c:a", "aac", "-b:a", "128k"]],
    ["fast.m4a", "mp4a.40.2", 22050, 1, [...noise(22050, 1, 5), "-c:a", "aac", "-movflags", "+faststart"]],
    ["video.mp4", "mp4a.40.2", 44100, 1, [...video, ...noise(44100, 1, 10), ...videoOut, "-c:a", "aac"]],
    ["opus.mp4", "opus", 48000, 2, [...noise(48000, 2, 5), "-c:a", "libopus"]],
    ["a.webm", "opus", 48000, 1, [...noise(24000, 1, 5), "-c:a", "libopus"]],
    ["video.mkv", "vorbis", 32000, 2, [...video, ...noise(32000, 2, 10), ...videoOut,
                                           "-c:a", "libvorbis"]],
    ["a.mka", "mp4a.40.2", 44100, 2, [...noise(44100, 2, 5), "-c:a", "aac"]],
    ["b.mka", "mp3", 48000, 1, [...noise(48000, 1, 5), "-c:a", "libmp3lame"]],
  ];
  // The same FLAC file behind an ID3v2 tag, as some taggers write it; and a
  // WebM file written to a pipe, its segment's size unknown.
  const tag = Buffer.from("ID3\x04\x00\x00\x00\x00\x00\x14" + "\x00".repeat(20), "latin1");
  cases.push(["tagged.flac", "flac", 22050, 1, null, "b.flac"]);
  cases.push(["piped.webm", "opus", 48000, 1, null, "a.webm"]);
  for (const [name, codec, sampleRate, numberOfChannels, args, from] of cases) {
    await t.test(name, async () => {
      const file = join(folder, from ?? name);
      let bytes;
      if (args) {
        const made = spawnSync("ffmpeg", ["-loglevel", "error", "-y", ...args, file]);
        assert.equal(made.status, 0, String(made.stderr));
        bytes = readFileSync(file);
      } else if (name === "tagged.flac") {
        bytes = Buffer.concat([tag, readFileSync(file)]);
      } else {
        const piped = spawnSync("ffmpeg", ["-loglevel", "error", "-i", file, "-c", "copy", "-f", "webm",
                                           "-"], { maxBuffer: 1 << 26 });
        assert.equal(piped.status, 0, String(piped.stderr));
        bytes = piped.stdout;
        assert.ok(bytes.includes(Buffer.from("1853806701ffffffffffffff", "hex")), "a segment of unknown size");
      }
      const probed = spawnSync("ffprobe", ["-v", "error", "-select_streams", "a:0", "-show_entries",
                                           "packet=size:packet_side_data", "-of", "json", file],
                               { encoding: "utf8", maxBuffer: 1 << 26 });
      const { packets } = JSON.parse(probed.stdout);
      const expected = packets.map((packet) => Number(packet.size));
      const skipped = (packet, key) => packet.side_data_list?.find((side) =>
        side.side_data_type === "Skip Samples")?.[key] ?? 0;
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
      if (/\.(m4a|mp4|webm|mk[av])$/.test(name)) {
        assert.deepEqual(audio.trim, {
          start: codec === "opus" ? 0 : skipped(packets[0], "skip_samples"),
          end: skipped(packets.at(-1), "discard_padding"),
        });
      }
    });
  }
  // Matroska as a recorder streams it: clusters of unknown size; frames
  // laced in each of the three ways; a block of another track, longer than a
  // slice of the file; a block group whose padding ends the sound; and a
  // track whose priming is longer than its codec's pre-skip.
  await t.test("Matroska's lacing, sizes unknown and blocks of other tracks", async () => {
    const id = (n) => Buffer.from(n.toString(16).padStart(n > 0xffffff ? 8 : n > 0xffff ? 6 : n > 0xff ? 4 : 2,
                                                          "0"), "hex");
    const size = (n) => Buffer.concat([Buffer.from([1, 0, 0, 0]), Buffer.from([n >>> 24, n >>> 16 & 255,
                                                                            n >>> 8 & 255, n & 255])]);
    const element = (name, ...parts) => {
      const body = Buffer.concat(parts);
      return Buffer.concat([id(name), size(body.length), body]);
    };
    const unknown = (name, ...parts) => Buffer.concat([id(name), Buffer.from("01ffffffffffffff", "hex"),
                                                       ...parts]);
    const number = (n, bytes = 1) => Buffer.from(n.toString(16).padStart(2 * bytes, "0"), "hex");
    const frames = [[300], [255, 510, 10], [500, 20, 700, 33], [64, 64, 64], [1], [40]]
      .map((sizes, k) => sizes.map((n, i) => Buffer.from(pseudoRandom(n, 100 * k + i))));
    // A 2-byte EBML integer, and one of a difference from the size before.
    const vint = (n) => Buffer.from([0x40 | (n >> 8), n & 255]);
    const laced = {
      0: () => Buffer.alloc(0),
      1: (sizes) => Buffer.from([sizes.length - 1, ...sizes.slice(0, -1).flatMap((n) =>
        [...Array(Math.floor(n / 255)).fill(255), n % 255])]),
      2: (sizes) => Buffer.from([sizes.length - 1]),
      3: (sizes) => Buffer.concat([Buffer.from([sizes.length - 1]), vint(sizes[0]),
                                   ...sizes.slice(1, -1).map((n, i) => vint(n - sizes[i] + 8191))]),
    };
    const block = (track, time, lacing, data) => Buffer.concat([Buffer.from([0x80 | track]),
      number(time, 2), Buffer.from([0x80 | (lacing << 1)]), laced[lacing](data.map((f) => f.length)),
      ...data]);
    const opusHead = Buffer.from("4f707573486561640101380180bb0000000000", "hex"); // pre-skip 312
    const file = Buffer.concat([
      element(0x1a45dfa3, element(0x4282, Buffer.from("webm"))),
      unknown(0x18538067,
        element(0x1549a966, element(0x2ad7b1, number(1000000, 3))),
        element(0x1654ae6b,
          element(0xae, element(0xd7, number(1)), element(0x83, number(1)),
                  element(0x86, Buffer.from("V_VP8"))),
          element(0xae, element(0xd7, number(2)), element(0x83, number(2)),
                  element(0x86, Buffer.from("A_OPUS")), element(0x63a2, opusHead),
                  element(0x56aa, number(8000000, 3)), // 384 frames
                  element(0xe1, element(0xb5, Buffer.from("40e7700000000000", "hex")),
                          element(0x9f, number(1))))),
        unknown(0x1f43b675, element(0xe7, number(0)),
          element(0xa3, block(1, 0, 0, [Buffer.alloc(5 << 20, 7)])),
          element(0xa3, block(2, 0, 0, frames[0])),
          element(0xa3, block(2, 20, 1, frames[1])),
          element(0xa3, block(2, 80, 3, frames[2])),
          element(0xa3, block(2, 160, 2, frames[3]))),
        unknown(0x1f43b675, element(0xe7, number(1000, 2)),
          element(0xa0, element(0xa1, block(2, 0, 0, frames[4])), element(0x75a2, number(2000000, 3))),
          element(0xa0, element(0x75a2, number(5000000, 3)), element(0xa1, block(2, 20, 0, frames[5]))),
          element(0xa0, element(0xa1, block(1, 40, 0, [Buffer.alloc(99)])),
                  element(0x75a2, number(9000000, 3)))),
        element(0x1254c367, Buffer.alloc(30))), // tags, passed
    ]);
    const audio = await encodedAudio(new Blob([file]));
    assert.deepEqual(audio.config, { codec: "opus", sampleRate: 48000, numberOfChannels: 1,
                                     description: new Uint8Array(opusHead) });
    const got = [];
    let last = -1;
    for await (const { data, timestamp } of audio.chunks()) {
      got.push(Buffer.from(data));
      assert.ok(timestamp > last, "in order");
      last = timestamp;
    }
    assert.deepEqual(got, frames.flat());
    assert.deepEqual(audio.trim, { start: 384 - 312, end: 240 });
  });
  // Left to the page: a WAV file, an MP4 file in fragments, and codecs that
  // are not cut here (FLAC in Matroska, ALAC in MP4).
  await t.test("not compressed audio, or not cut here", async () => {
    assert.equal(await encodedAudio(new Blob([readFileSync(join(folder, "a.wav"))])), null);
    for (const [name, codec] of [["frag.m4a", ["aac", "-movflags", "frag_keyframe+empty_moov"]],
                                 ["flac.mka", ["flac"]], ["alac.m4a", ["alac"]]]) {
      const file = join(folder, name);
      const made = spawnSync("ffmpeg", ["-loglevel", "error", "-y", ...noise(44100, 1, 1), "-c:a", ...codec, file]);
      assert.equal(made.status, 0, String(made.stderr));
      assert.equal(await encodedAudio(new Blob([readFileSync(file)])), null, name);
    }
  });
});
