// SPDX-License-Identifier: MIT
// The page's "Read a tape" section in headless chromium: the tape images it
// reads from recordings are bitpulse-decode's, byte for byte, with the same
// report, whether the recording is a WAV file (read by the program's own
// WAV reader) or audio the browser decodes; and a recording made through
// chromium's fake audio input, fed from a WAV file, gives the tape image.
//
//   node decode_test.mjs --web DIR --bitpulse PROGRAM --bitpulse-decode PROGRAM
//        [--python PYTHON]
//
// sox makes the copies and the fake input, ffmpeg the FLAC and Ogg ones,
// PYTHON (with numpy and scipy) the simulated recording; a case whose tool
// is missing is skipped.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import { axeSource, chromium, executablePath, serve } from "./browser.mjs";
import { options, pseudoRandom, signalModel, skip } from "./common.mjs";

if (!options.bitpulse || !options["bitpulse-decode"]) {
  skip("needs --bitpulse and --bitpulse-decode");
}

const folder = mkdtempSync(join(tmpdir(), "bitpulse-read-"));
const path = (name) => join(folder, name);
const has = (tool, flag = "--version") => spawnSync(tool, [flag]).status === 0;
const run = (tool, args) => execFileSync(tool, args, { stdio: ["ignore", "ignore", "pipe"] });

// What bitpulse-decode makes of a file: the tape image, the report's lines
// and the exit status.
function decoded(name, args = []) {
  const out = path(`${name}.${args.length}.bin`);
  const result = spawnSync(options["bitpulse-decode"], [...args, path(name), out], { encoding: "utf8" });
  assert.ok(result.status === 0 || result.status === 2, `${name}: ${result.stderr}`);
  return { tape: readFileSync(out), lines: result.stderr.trimEnd().split("\n"), status: result.status };
}

// A tape image and bitpulse's WAV file of it.
const tape = pseudoRandom(1500, 31);
writeFileSync(path("tape.bin"), tape);
run(options.bitpulse, [path("tape.bin"), path("bitpulse.wav")]);

// The fake input's file: the tape's sound as bitpulse-play plays it (each
// bit held for ten frames at 48 kHz, half a second of rest before it), then
// two seconds of rest, enough for the decoder to end the recording by
// itself.
function inputWav() {
  const signal = signalModel(tape);
  const frames = new Int16Array(signal.length + 72000);
  frames.set(signal.map((v) => v / 2));
  const wav = Buffer.alloc(44 + 2 * frames.length);
  wav.write("RIFF", 0, "latin1");
  wav.writeUInt32LE(36 + 2 * frames.length, 4);
  wav.write("WAVEfmt ", 8, "latin1");
  [16, 0, 0, 0, 1, 0, 1, 0].forEach((b, i) => (wav[16 + i] = b));
  wav.writeUInt32LE(48000, 24);
  wav.writeUInt32LE(96000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36, "latin1");
  wav.writeUInt32LE(2 * frames.length, 40);
  Buffer.from(frames.buffer).copy(wav, 44);
  return wav;
}
writeFileSync(path("input.wav"), inputWav());
const hasSox = has("sox");

let server;
let browser;
const requests = [];

before(async () => {
  server = await serve(options.web);
  browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run", "--autoplay-policy=no-user-gesture-required",
           "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
           `--use-file-for-fake-audio-capture=${path("input.wav")}%noloop`],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
  rmSync(folder, { recursive: true, force: true });
});

async function openPage({ width = 1000, url = null, init = null } = {}) {
  const context = await browser.newContext({ viewport: { width, height: 900 } });
  if (!url) {
    await context.grantPermissions(["microphone"], { origin: server.origin });
  }
  const page = await context.newPage();
  if (init) {
    await page.addInitScript(init);
  }
  if (!url) {
    await page.route("**/*", (route) => {
      const request = route.request().url();
      requests.push(request);
      return request.startsWith(server.origin) ? route.continue() : route.abort();
    });
  }
  page.on("pageerror", (error) => assert.fail(`page error: ${error.message}`));
  page.on("close", () => context.close());
  await page.goto(url || server.origin + "/");
  return page;
}

// What the page shows once it has read: a message, or the verdict, the
// report's lines as the program prints them, and the tape image's bytes.
async function result(page, timeout = 30000) {
  await page.waitForFunction(() => (!document.getElementById("read-result").hidden &&
    document.getElementById("verdict").textContent) ||
    !document.getElementById("read-message").hidden, null, { timeout });
  return page.evaluate(async () => {
    const $ = (id) => document.getElementById(id);
    if (!$("read-message").hidden) {
      return { message: $("read-message-text").textContent };
    }
    const lines = [];
    for (const dt of $("report").querySelectorAll("dt")) {
      const dd = dt.nextElementSibling;
      const label = dt.dataset.label; // the program's words, shown plainer where terse
      lines.push(dd.firstChild?.textContent ? `${label}: ${dd.firstChild.textContent}` : label);
      for (const li of dd.querySelectorAll("li")) {
        lines.push(`  ${li.textContent}`);
      }
    }
    const terms = [...$("report").querySelectorAll("dt")].map((dt) => dt.textContent);
    return { verdict: $("verdict").textContent, lines, terms, name: $("tape-download").download };
  }).then(async (got) => got.message ? got : { ...got, tape: await linked(page, "#tape-download") });
}

// The bytes a link leads to, through base64.
async function linked(page, selector) {
  return Buffer.from(await page.evaluate(async (s) => {
    const blob = await (await fetch(document.querySelector(s).href)).blob();
    const url = await new Promise((done) => {
      const reader = new FileReader();
      reader.onload = () => done(reader.result);
      reader.readAsDataURL(blob);
    });
    return url.slice(url.indexOf(",") + 1);
  }, selector), "base64");
}

async function openRecording(page, name, timeout = 30000) {
  await page.evaluate(() => {
    document.getElementById("read-result").hidden = true;
  });
  await page.setInputFiles("#recording", path(name));
  return result(page, timeout);
}

function verdictOf(expected) {
  const n = expected.lines.find((line) => line.startsWith("Uncertain places: "))
    .slice("Uncertain places: ".length);
  return n === "none" ? "Read cleanly: every bit was clear"
    : `Read, but ${n === "1" ? "1 place is" : `${n} places are`} uncertain: try again with more` +
      " or less volume";
}

function same(got, expected, name) {
  assert.equal(got.message, undefined, `${name}: ${got.message}`);
  assert.deepEqual(got.tape, expected.tape, `${name}: the tape image`);
  assert.deepEqual(got.lines, expected.lines, `${name}: the report`);
  assert.equal(got.verdict, verdictOf(expected), name);
  assert.equal(expected.status === 2, got.verdict !== "Read cleanly: every bit was clear", name);
}

// Counts the slices of decoded audio that the page hands to the reading
// worker: none when the worker decoded the file itself.
async function countSlices(page) {
  await page.evaluate(() => {
    window.slices = 0;
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function counted(message, ...rest) {
      window.slices += message?.slice ? 1 : 0;
      return post.call(this, message, ...rest);
    };
  });
}

const slicesHanded = (page) => page.evaluate(() => window.slices);

// An ffmpeg-made file's samples as ffmpeg decodes them, in a WAV file of
// 32-bit floats, as the browser's decoder gives them.
function decodedWav(name) {
  const wav = `${name}.wav`;
  run("ffmpeg", ["-loglevel", "error", "-y", "-i", path(name), "-c:a", "pcm_f32le", path(wav)]);
  return wav;
}

test("recordings read as bitpulse-decode reads them, WAV or decoded by the browser", async (t) => {
  const copies = [];
  if (hasSox) {
    run("sox", ["-R", path("bitpulse.wav"), "-r", "44100", "-b", "16", path("copy-44k.wav")]);
    run("sox", ["-R", "-n", "-r", "44100", "-b", "16", path("silence.wav"), "trim", "0", "2"]);
    copies.push(["copy-44k.wav"]);
  }
  const python = options.python || "python3";
  const channel = fileURLToPath(new URL("../e2e/channel.py", import.meta.url));
  const simulated = spawnSync(python, [channel, path("tape.bin"), path("simulated.wav"),
    "--rate", "44100", "--speed", "0.01", "--wow", "0.001", "--lowpass-hz", "10000",
    "--highpass-hz", "10", "--snr-db", "40", "--tail", "1.5"]);
  if (simulated.status === 0) {
    copies.push(["simulated.wav"]);
  }
  // Decoded by the browser at the file's own rate, in the reading worker:
  // the same samples as the WAV file they were made from, so the same
  // reading of them; or, from a lossy codec, the samples ffmpeg decodes, its
  // priming and padding cut, to within the rounding of floating point. A
  // reading with places near the margin of doubt may differ for that: the
  // lossy copies (AAC in MP4, its tables after the samples and before them,
  // and Opus in WebM and in MP4) are of bitpulse-play's sound at half
  // volume, which their encoders spoil least.
  const compressed = [];
  if (has("ffmpeg", "-version")) {
    for (const [wav, copy] of [["bitpulse.wav", "copy.flac"], ["bitpulse.wav", "copy.oga"],
                               ...(hasSox ? [["copy-44k.wav", "copy-44k.flac"]] : [])]) {
      run("ffmpeg", ["-loglevel", "error", "-i", path(wav), "-c:a", "flac", path(copy)]);
      compressed.push([copy, wav]);
    }
    if (options["bitpulse-play"]) {
      run(options["bitpulse-play"], ["--volume", "50", path("tape.bin"), path("half.wav")]);
      const aac = ["aac", "-b:a", "256k", "-aac_coder", "fast"];
      const opus = ["libopus", "-b:a", "192k"];
      for (const [copy, codec] of [["half.m4a", aac], ["fast.m4a", [...aac, "-movflags", "+faststart"]],
                                   ["half.webm", opus], ["half.mp4", opus]]) {
        run("ffmpeg", ["-loglevel", "error", "-i", path("half.wav"), "-c:a", ...codec, path(copy)]);
        compressed.push([copy, decodedWav(copy)]);
      }
    }
  }
  const page = await openPage();
  await countSlices(page);
  const cases = [["bitpulse.wav"], ...copies, ...compressed];
  for (const [name, wav = name] of cases) {
    await t.test(name, async (t) => {
      const handed = await slicesHanded(page);
      const got = await openRecording(page, name);
      if (got.message?.includes("this browser cannot decode it")) {
        t.skip(`chromium does not decode it: ${got.message}`);
        return;
      }
      same(got, decoded(wav), name);
      assert.equal(got.name, name.replace(/\.[^.]*$/, ".bin"));
      if (compressed.some(([copy]) => copy === name)) {
        assert.equal(await slicesHanded(page), handed, "decoded in the reading worker");
      }
    });
  }
  if (simulated.status !== 0) {
    await t.test("simulated.wav", (t) => t.skip(`channel.py: ${simulated.stderr}`));
  }

  await t.test("Invert reads the same audio again, the other way up", async () => {
    await openRecording(page, "bitpulse.wav");
    for (const [inverted, args] of [[true, ["--invert"]], [false, []]]) {
      await page.evaluate(() => (document.getElementById("read-result").hidden = true));
      await page.setChecked("#invert", inverted);
      same(await result(page), decoded("bitpulse.wav", args), `inverted: ${inverted}`);
    }
  });

  await t.test("a file that is not audio, and silence, are said", async (t) => {
    writeFileSync(path("notes.txt"), "Side A: the game; side B: its level editor.\n");
    assert.deepEqual(await openRecording(page, "notes.txt"),
                     { message: "notes.txt: not a WAV file; this browser cannot decode it either" });
    if (!hasSox) {
      t.skip("needs sox");
      return;
    }
    assert.deepEqual(await openRecording(page, "silence.wav"),
                     { message: "No signal found: silence.wav" });
    // No samples at 44.1 kHz, as ffmpeg copies a tape image of one byte: no
    // empty tape image.
    run("sox", ["-R", "-n", "-r", "44100", "-b", "16", "-c", "1", path("none.wav"), "trim", "0", "0"]);
    assert.deepEqual(await openRecording(page, "none.wav"),
                     { message: "No signal found: none.wav" });
  });

  await t.test("the tape image goes to the play section", async () => {
    await openRecording(page, "bitpulse.wav");
    await page.click("#to-play");
    await page.waitForFunction(() => !document.getElementById("result").hidden &&
      document.getElementById("name").textContent === "bitpulse.bin");
    assert.equal(await page.evaluate(() => document.activeElement.id), "play");
    assert.equal(await page.textContent("#size"), "1.5 KiB (1,500 bytes)");
  });
  await page.close();
});

// A recording's reading, checked against bitpulse-decode's of the recording
// the page kept, byte for byte and line for line. Returns whether the
// recording holds the whole signal as it was played, 2.5 s long and never
// silent inside: a machine under load can make the browser's audio input
// drop or repeat a buffer, or give one of silence in its place, and then the
// tape image read cannot be the tape's.
async function sameAsRecorded(page, got) {
  assert.equal(got.message, undefined, got.message);
  const wav = await linked(page, "#recording-download");
  writeFileSync(path("recorded.wav"), wav);
  const expected = decoded("recorded.wav");
  assert.deepEqual(got.tape, expected.tape, "the tape image");
  // The signal to noise ratio is measured on the rest around the signal, and
  // the recording the page keeps may hold a little more of it than the
  // decoder was given before the signal ended: that figure may differ by a
  // decibel, every other word of the report is the same.
  const snr = (lines) => lines.map((line) => line.replace(/(signal to noise about )\d+/, "$1N"));
  assert.deepEqual(snr(got.lines), snr(expected.lines), "the report");
  const figure = (lines) => Number(lines.join("\n").match(/signal to noise about (\d+)/)?.[1] ?? 0);
  assert.ok(Math.abs(figure(got.lines) - figure(expected.lines)) <= 1, "the signal to noise ratio");
  const data = wav.indexOf("data", 12) + 8;
  const samples = new Float32Array(wav.buffer.slice(wav.byteOffset + data, wav.byteOffset + wav.length));
  const loud = samples.map((x) => Math.abs(x) > 0.1);
  const rate = wav.readUInt32LE(24);
  const first = loud.indexOf(1), last = loud.lastIndexOf(1);
  // The signal crosses zero at each edge within a frame or two; a
  // millisecond without sound inside it is a buffer the input lost.
  let quiet = 0, longest = 0;
  for (let i = first; i <= last; ++i) {
    quiet = Math.abs(samples[i]) < 0.05 ? quiet + 1 : 0;
    longest = Math.max(longest, quiet);
  }
  return Math.abs((last - first) / rate - tape.length / 600) < 0.002 && longest < rate / 1000;
}

const dropped = "the audio input dropped some of the sound: the tape image is checked" +
  " against bitpulse-decode's only";

test("long compressed recordings: decoded away from the page, or refused for their length", async (t) => {
  if (!has("ffmpeg", "-version") || !options["bitpulse-play"]) {
    t.skip("needs ffmpeg and --bitpulse-play");
    return;
  }
  // bitpulse-play's sound of the tape after 20 minutes of rest, as FLAC, and
  // at half volume as AAC in MP4 (its tables after the samples): all of it
  // is decoded and read before the signal comes; and 2 hours of silence in
  // Matroska (FLAC, which its demuxer leaves to the page), which only the
  // page's own decoding takes.
  run(options["bitpulse-play"], [path("tape.bin"), path("play.wav")]);
  run("ffmpeg", ["-loglevel", "error", "-y", "-i", path("play.wav"), "-af",
                 `adelay=${1200 * 48000}S`, "-c:a", "flac", path("twenty.flac")]);
  run("ffmpeg", ["-loglevel", "error", "-y", "-i", path("twenty.flac"), path("twenty.wav")]);
  run("ffmpeg", ["-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo",
                 "-t", "7200", "-c:a", "flac", path("two-hours.mka")]);
  const page = await openPage();
  await countSlices(page);
  await page.evaluate(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => window.longTasks.push(...list.getEntries()))
      .observe({ type: "longtask" });
  });
  const expected = decoded("twenty.wav");
  const got = await openRecording(page, "twenty.flac", 120000);
  same(got, expected, "twenty.flac");
  const long = await page.evaluate(() => window.longTasks.map((task) => task.duration));
  assert.ok(long.every((duration) => duration <= 100), `long tasks of ${long.join(", ")} ms`);
  assert.equal(await slicesHanded(page), 0, "decoded in the reading worker");
  // Invert decodes it again.
  await page.evaluate(() => (document.getElementById("read-result").hidden = true));
  await page.setChecked("#invert", true);
  same(await result(page, 120000), decoded("twenty.wav", ["--invert"]), "twenty.flac, inverted");
  // Invert stays checked for the next.
  run(options["bitpulse-play"], ["--volume", "50", path("tape.bin"), path("half.wav")]);
  run("ffmpeg", ["-loglevel", "error", "-y", "-i", path("half.wav"), "-af", `adelay=${1200 * 48000}S`,
                 "-c:a", "aac", "-b:a", "256k", "-aac_coder", "fast", path("twenty.m4a")]);
  same(await openRecording(page, "twenty.m4a", 120000), decoded(decodedWav("twenty.m4a"), ["--invert"]),
       "twenty.m4a, inverted");
  assert.equal(await slicesHanded(page), 0, "decoded in the reading worker");
  const longer = await page.evaluate(() => window.longTasks.map((task) => task.duration));
  assert.ok(longer.every((duration) => duration <= 100), `long tasks of ${longer.join(", ")} ms`);
  const { message } = await openRecording(page, "two-hours.mka", 120000);
  assert.match(message, /^two-hours\.mka: at 2:00:00 it is too long for this browser to decode at once/);
  await page.close();
});

test("a recording from an audio input: level, time, it ends by itself, or by Stop", async (t) => {
  const page = await openPage({
    init: () => {
      const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = (constraints) => {
        window.constraints = constraints;
        return getUserMedia(constraints);
      };
    },
  });
  // Each word written, with the meter's colour and the words' own; each
  // verdict, with whether its section was shown.
  await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    window.words = [];
    window.verdicts = [];
    new MutationObserver(() => $("level-words").textContent && window.words.push({
      words: $("level-words").textContent, colour: getComputedStyle($("level-words")).color,
      meter: getComputedStyle($("level")).color, // its bar's, as currentColor
    })).observe($("level-words"), { childList: true, characterData: true, subtree: true });
    new MutationObserver(() => $("verdict").textContent && window.verdicts.push(
      !$("read-result").hidden)).observe($("verdict"), { childList: true, subtree: true });
  });
  await page.click("#record");
  await page.waitForSelector("#recorder:not([hidden])");
  assert.equal(await page.evaluate(() => document.activeElement.id), "stop-recording");
  const constraints = await page.evaluate(() => window.constraints.audio);
  for (const off of ["echoCancellation", "noiseSuppression", "autoGainControl"]) {
    assert.equal(constraints[off], false, off);
  }
  const got = await result(page, 20000);
  if (await sameAsRecorded(page, got)) {
    assert.deepEqual(got.tape, Buffer.from(tape), got.lines.join("\n"));
    assert.equal(got.verdict, "Read cleanly: every bit was clear");
  } else {
    t.diagnostic(dropped);
  }
  assert.match(got.name, /^recording-\d{4}-\d\d-\d\d-\d{6}\.bin$/);
  assert.equal(await page.isHidden("#recorder"), true);
  const words = await page.evaluate(() => window.words);
  assert.ok(words.some((w) => w.words === "good"), JSON.stringify(words));
  words.forEach((w, i) => {
    assert.notEqual(w.words, words[i - 1]?.words, "announced only when the words change");
    assert.equal(w.meter, w.colour, `the meter's colour is that of "${w.words}"`);
  });
  assert.equal(new Set(words.map((w) => w.colour)).size, new Set(words.map((w) => w.words)).size);
  assert.match(await page.textContent("#recorded"), /^0:0[2-9]$/);
  // Stopped inside the signal: what was recorded up to there.
  await page.evaluate(() => (document.getElementById("read-result").hidden = true));
  await page.click("#record");
  await page.waitForFunction(() => document.getElementById("recorded").textContent === "0:01");
  await page.keyboard.press("Enter"); // on Stop
  const stopped = await result(page);
  assert.match(stopped.verdict, /^Read, but \d+ places? (is|are) uncertain/);
  assert.ok(stopped.terms.includes("Places it was unsure of"), stopped.terms.join(", "));
  assert.ok(stopped.tape.length > 100 && stopped.tape.length < tape.length, stopped.tape.length);
  await sameAsRecorded(page, stopped);
  assert.equal(await page.evaluate(() => document.activeElement.id), "record");
  assert.deepEqual(await page.evaluate(() => window.verdicts), [true, true]);
  // What was read, in light and in dark mode.
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme });
    await page.addScriptTag({ content: axeSource });
    const violations = await page.evaluate(async () => (await window.axe.run()).violations
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
    assert.deepEqual(violations, [], colorScheme);
  }
  await page.close();
});

test("from disk, the single-file page reads and records too; at phone width it fits", async (t) => {
  const page = await openPage({ width: 390, url: pathToFileURL(resolve(options.web, "bitpulse.html")).href });
  same(await openRecording(page, "bitpulse.wav"), decoded("bitpulse.wav"), "from disk");
  await page.evaluate(() => (document.getElementById("read-result").hidden = true));
  await page.click("#record");
  const got = await result(page, 20000);
  if (await sameAsRecorded(page, got)) {
    assert.deepEqual(got.tape, Buffer.from(tape));
  } else {
    t.diagnostic(dropped);
  }
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
  await page.close();
});

test("nothing is requested from any other host", () => {
  assert.ok(requests.length > 0);
  for (const url of requests) {
    assert.ok(url.startsWith(server.origin + "/") || url.startsWith("blob:"), url);
  }
});
