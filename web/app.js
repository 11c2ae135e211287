// SPDX-License-Identifier: MIT
// The page: choose or drop a tape image, see it, download its WAV files,
// play it; and read one back from a recording (read.js). The work is done elsewhere, by the programs' own code compiled to
// WebAssembly: a worker converts (worker.js), the audio thread plays
// (player.js, worklet.js). This file only moves bytes and words.
import { installable, startWorker, wasmBytes, workletUrl } from "./parts.js";
import { MediaPlayer, Player } from "./player.js";
import { setUpReading } from "./read.js";

// The largest tape image the page takes: its WAV file (512 MiB) is held in
// memory.
const PAGE_MAX_TAPE = 64 * 1024 * 1024;

// Without the service worker (opened from disk, or served over plain HTTP
// to another machine) a download is a Blob made in memory, which this
// browser cannot make over 2 GiB.
const BLOB_MAX = 2 * 1024 * 1024 * 1024;

const $ = (id) => document.getElementById(id);
let wasm = null; // a promise of the module's bytes
let tape = null; // the tape image shown: { file, worker, ... }
let generation = 0; // counts the tape images chosen; only the newest is shown
let context = null;
let player = null;
let wakeLock = null;
let lastChosen = null;

// ---- Words ---------------------------------------------------------------

// A message in the page (none if empty), with a Retry button if retry is
// given; about names what it is about, so that success there clears it.
// A choice, if given, is two buttons: { yes: [words, action], no: [...] }.
function show(message, { retry = null, about = "", choice = null } = {}) {
  $("message-text").textContent = message;
  $("message").hidden = !message;
  $("message").dataset.about = about;
  $("retry").hidden = !retry;
  $("retry").onclick = retry;
  for (const answer of ["yes", "no"]) {
    const button = $(answer);
    button.hidden = !choice;
    if (choice) {
      [button.textContent, button.onclick] = choice[answer];
    }
  }
}

function clear(about) {
  if ($("message").dataset.about === about) {
    show("");
  }
}

function say(status) {
  $("status").textContent = status;
}

function clock(seconds) {
  const whole = Math.floor(seconds);
  const [h, m, s] = [Math.floor(whole / 3600), Math.floor(whole / 60) % 60, whole % 60];
  const two = (n) => String(n).padStart(2, "0");
  return h ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

function bytes(n) {
  if (n < 1024) {
    return n === 1 ? "1 byte" : `${n} bytes`;
  }
  const units = ["KiB", "MiB", "GiB"];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    ++unit;
  }
  return `${value.toFixed(1)} ${units[unit]} (${n.toLocaleString("en-US")} bytes)`;
}

const base = (name) => name.replace(/\.[^.]*$/, "") || name;

// ---- The module ----------------------------------------------------------

function loadModule() {
  wasm = wasmBytes().then(async (bytes) => {
    await WebAssembly.compile(bytes);
    return bytes;
  });
  wasm.catch(() => {});
}

function moduleFailed(error) {
  show(`The converter could not be loaded (${error.message}).`, { retry: () => {
    show("");
    loadModule();
    wasm.then(() => lastChosen && open(lastChosen), moduleFailed);
  } });
}

// ---- A tape image --------------------------------------------------------

// Forgets the tape image shown: its player, worker and downloads.
function close() {
  player?.close();
  player = null;
  said = null;
  releaseWakeLock();
  // The controls as for a tape image not yet played.
  $("play").textContent = "Play";
  $("stop").disabled = true;
  $("player").hidden = true;
  if ("mediaSession" in navigator) {
    navigator.mediaSession.playbackState = "none";
    navigator.mediaSession.metadata = null;
  }
  if (tape) {
    tape.worker?.terminate();
    URL.revokeObjectURL(tape.wavUrl);
    URL.revokeObjectURL(tape.signalUrl);
  }
  tape = null;
  working(null);
  $("result").hidden = true;
}

function working(fraction) {
  if (fraction === null) {
    clearTimeout(working.timer);
    $("working").hidden = true;
  } else {
    $("converting").value = fraction;
    $("percent").textContent = `${Math.floor(fraction * 100)}%`;
  }
}

// Shows the progress bar if the work takes longer than a moment.
function startWorking(words) {
  working(0);
  $("working").querySelector("label").textContent = words;
  working.timer = setTimeout(() => ($("working").hidden = false), 150);
}

// asTape: converted even if it looks like a recording.
async function open(file, note = "", asTape = false) {
  const mine = ++generation;
  lastChosen = file;
  close();
  if (file.size > PAGE_MAX_TAPE) {
    show(`Tape image too large: ${file.name} (this page takes up to 64 MiB;` +
         ` the bitpulse program takes up to 512 MiB)`);
    return;
  }
  let module;
  try {
    module = await wasm;
  } catch (error) {
    if (mine === generation) {
      moduleFailed(error);
    }
    return;
  }
  if (mine !== generation) {
    return;
  }
  tape = { file, note, worker: startWorker() };
  const { worker } = tape;
  startWorking("Converting");
  worker.onmessage = ({ data }) => {
    if (mine !== generation) {
      return;
    }
    if (data.progress !== undefined) {
      working(data.progress);
    } else if (data.recording) {
      working(null);
      show(`This is a recording: read it? (${file.name})`, { choice: {
        yes: ["Read it", () => {
          show("");
          reading.open(file);
        }],
        no: ["Play it as a tape image", () => open(file, note, true)],
      } });
      $("yes").focus();
    } else if (data.converted) {
      converted(data.converted);
    } else if (data.signalWav) {
      signalMade(data.signalWav, data.id);
    } else if (data.error) {
      working(null);
      tape.signalMade?.reject(new Error(data.detail));
      show(data.error === "memory"
        ? `This browser could not hold the WAV file of ${file.name}; the bitpulse program can convert it.`
        : `Unable to read ${file.name} (${data.detail}).`, { retry: () => open(file, note) });
    }
  };
  worker.onerror = (event) => {
    event.preventDefault();
    if (mine === generation) {
      working(null);
      show(`The converter could not be started (${event.message || "no worker"}).`,
           { retry: () => open(file, note) });
    }
  };
  worker.postMessage({ wasm: module, file, asTape, stream: Boolean(streaming()) });
}

function converted(result) {
  const { file, note } = tape;
  Object.assign(tape, result);
  working(null);
  show(note);
  const link = $("download");
  if (result.wav) {
    tape.wavUrl = URL.createObjectURL(result.wav);
    link.href = tape.wavUrl;
  } else {
    link.href = "#"; // through the service worker when asked for
  }
  link.download = `${base(file.name)}.wav`;
  link.textContent = `Download ${link.download}`;
  $("download-note").textContent =
    `${bytes(result.wavSize)}, as the bitpulse program writes it (4800 samples per second)`;
  const signal = $("signal-download");
  signal.href = "#";
  signal.removeAttribute("download");
  tape.signalRefused = !result.signalWavSize || (!streaming() && result.signalWavSize > BLOB_MAX);
  $("signal-note").textContent = !result.signalWavSize
    ? "not offered: the tape image is too long for a WAV file at 48 kHz"
    : tape.signalRefused
      ? `not offered here: at ${bytes(result.signalWavSize)} it is over the 2 GiB this browser` +
        " can make without the page's service worker; served by a web server on this machine" +
        " or over HTTPS, the page writes it at any size, and so does bitpulse-play"
      : `${bytes(result.signalWavSize)}, each bit held for 10 frames: a phone's music player` +
        " plays it unharmed";
  signal.hidden = tape.signalRefused;
  $("name").textContent = file.name;
  $("size").textContent = bytes(file.size);
  const seconds = result.frames / result.frameRate;
  $("duration").textContent = seconds < 60 ? `${clock(seconds)} (${seconds.toFixed(2)} s)`
    : clock(seconds);
  $("result").hidden = false;
  $("player").hidden = false;
  $("play").focus();
  showTime();
  drawSignal();
  describeMedia();
  say("Ready");
}

// The WAV file for any player is made when first asked for, to download or
// to play where the page has no audio thread of its own.
function signalWav() {
  if (tape.signalRefused) {
    return Promise.reject(new RangeError("The 48 kHz file is too large for this browser"));
  }
  if (!tape.signal) {
    startWorking("Making the 48 kHz file");
    const id = (tape.signalId ?? 0) + 1;
    tape.signalId = id;
    tape.signal = new Promise((resolve, reject) => (tape.signalMade = { resolve, reject, id }));
    tape.signal.catch(() => {});
    tape.worker.postMessage({ signal: levels(), id });
  }
  return tape.signal;
}

// With the service worker, each download is written by it as it is saved
// (streaming()); without, from a Blob made here.
const streaming = () => navigator.serviceWorker?.controller;
let following = false; // a click of the page's own

// A name: a download of a Blob. None: the service worker's response names
// the file itself (a link with a download name would be fetched past the
// service worker).
function follow(link, href, name = null) {
  link.href = href;
  if (name) {
    link.download = name;
  } else {
    link.removeAttribute("download");
  }
  following = true;
  link.click();
  following = false;
}

// Asks the service worker for a download, and follows it there.
async function streamed(link, kind, name) {
  const id = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
  const { port1, port2 } = new MessageChannel();
  const taken = new Promise((resolve) => (port1.onmessage = resolve));
  streaming().postMessage({ download: { id, file: tape.file, kind, name, ...levels() } }, [port2]);
  await taken;
  port1.close();
  follow(link, `download/${id}/${encodeURIComponent(name)}`);
}

$("download").addEventListener("click", (event) => {
  if (!following && tape && !tape.wav && streaming()) {
    event.preventDefault();
    streamed(event.currentTarget, "wav", `${base(tape.file.name)}.wav`);
  }
});

$("signal-download").addEventListener("click", (event) => {
  if (following || !tape) {
    return;
  }
  event.preventDefault();
  const name = `${base(tape.file.name)}-48k.wav`;
  if (streaming()) {
    streamed(event.currentTarget, "signal", name);
    return;
  }
  if (tape.signalUrl) {
    follow(event.currentTarget, tape.signalUrl, name);
    return;
  }
  const mine = tape;
  signalWav().then((blob) => {
    if (tape === mine) {
      tape.signalUrl ??= URL.createObjectURL(blob);
      follow($("signal-download"), tape.signalUrl, name);
    }
  }, () => {});
});

function signalMade(blob, id) {
  if (id !== tape.signalMade?.id) {
    return; // made for levels changed since
  }
  working(null);
  show("");
  tape.signalMade.resolve(blob);
}

// ---- The picture of the signal --------------------------------------------

// The first bytes' samples as levels, with the bit boundaries marked and each
// bit's value written under it; sharp at the screen's pixel density.
function drawSignal() {
  const canvas = $("signal");
  if (!tape?.samples || canvas.clientWidth === 0) {
    return;
  }
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth; // inside the border
  const height = canvas.clientHeight;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const g = canvas.getContext("2d");
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  const style = getComputedStyle(document.documentElement);
  const colour = (name) => style.getPropertyValue(name).trim();
  // Four bytes where the page is narrow, eight where there is room.
  const shown = width < 500 ? 32 : 64;
  const samples = tape.samples.subarray(0, shown);
  const bits = Array.from(samples, (sample) => (sample > 128 ? "1" : "0"));
  const groups = bits.join("").match(/.{1,8}/g) || [];
  canvas.setAttribute("aria-label", samples.length
    ? `The start of the signal, bit by bit: ${groups.join(" ")}`
    : "An empty tape image: no signal");
  g.clearRect(0, 0, width, height);
  g.fillStyle = colour("--text");
  if (samples.length === 0) {
    g.font = "16px system-ui, sans-serif";
    g.fillText("An empty tape image: no samples.", 12, height / 2);
    return;
  }
  const step = width / shown;
  const top = 12;
  const bottom = height - 24;
  const y = (sample) => top + ((255 - sample) / 255) * (bottom - top);
  g.strokeStyle = colour("--line");
  for (let i = 0; i <= samples.length; ++i) {
    g.lineWidth = i % 8 === 0 ? 2 : 1;
    g.beginPath();
    g.moveTo(i * step, 4);
    g.lineTo(i * step, bottom + 4);
    g.stroke();
  }
  g.strokeStyle = colour("--trace");
  g.lineWidth = 2.5;
  g.beginPath();
  samples.forEach((sample, i) => {
    g[i ? "lineTo" : "moveTo"](i * step, y(sample));
    g.lineTo((i + 1) * step, y(sample));
  });
  g.stroke();
  g.font = `${step >= 14 ? 13 : 11}px system-ui, sans-serif`;
  g.textAlign = "center";
  bits.forEach((bit, i) => g.fillText(bit, (i + 0.5) * step, height - 6));
}

new ResizeObserver(() => drawSignal()).observe($("signal"));
matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => drawSignal());

// ---- Playing ---------------------------------------------------------------

// The volume (as bitpulse-play's --volume percent) and the signal upside
// down (--invert), for playing and for the 48 kHz file; kept for the next
// visit.
function levels() {
  return { volume: Number($("volume").value), invert: $("play-invert").checked };
}

function showVolume() {
  $("volume-words").textContent = `${$("volume").value}%`;
}

try {
  const kept = JSON.parse(localStorage.getItem("bitpulse-levels"));
  if (kept) {
    $("volume").value = kept.volume;
    $("play-invert").checked = kept.invert === true;
  }
} catch {
  // Nothing kept, or no storage: the program's own defaults.
}
showVolume();

function levelsChanged() {
  showVolume();
  try {
    localStorage.setItem("bitpulse-levels", JSON.stringify(levels()));
  } catch {
    // Not kept: it still applies now.
  }
  if (!tape) {
    return;
  }
  // The 48 kHz file is made again when next asked for.
  if (tape.signalUrl) {
    URL.revokeObjectURL(tape.signalUrl);
    tape.signalUrl = null;
    $("signal-download").href = "#";
    $("signal-download").removeAttribute("download");
  }
  if (tape.signal) {
    working(null);
  }
  tape.signal = null;
  if (player instanceof MediaPlayer) {
    // The media player plays the file: the new one, from the same place.
    const { position, state } = player;
    player.close();
    player = null;
    if (state !== "stopped" || position > 0) {
      tape.startAt = position;
      if (state === "playing") {
        play();
      } else {
        thePlayer();
      }
    }
  } else if (player) {
    player.setVolume(levels().volume, levels().invert);
  }
}
$("volume").addEventListener("input", levelsChanged);
$("play-invert").addEventListener("change", levelsChanged);

// The progress bar counts whole seconds, so that each arrow key moves one.
function showTime() {
  const total = tape.frames / tape.frameRate;
  const played = (player ? player.position : tape.startAt ?? 0) / tape.frameRate;
  $("time").textContent = `${clock(played)} / ${clock(total)}`;
  const bar = $("progress");
  bar.max = Math.max(1, Math.ceil(total));
  if (!bar.held) {
    bar.value = Math.floor(played);
  }
  bar.setAttribute("aria-valuetext", `${clock(played)} of ${clock(total)}`);
}

let said = null; // the state last announced
const words = { playing: "Playing", paused: "Paused", stopped: "Stopped", finished: "Finished" };

function showPlayer() {
  const { state } = player;
  $("play").textContent = state === "playing" ? "Pause" : "Play";
  $("stop").disabled = state === "stopped";
  showTime();
  if (said !== state) {
    said = state;
    say(words[state]);
    if (state === "playing") {
      keepAwake();
    } else {
      releaseWakeLock();
    }
    if ("mediaSession" in navigator) {
      navigator.mediaSession.playbackState = state === "playing" ? "playing" : "paused";
    }
  }
}

// Outside a secure context (a page served over plain HTTP to another
// machine) the browser offers no audio thread: the media player plays the
// WAV file for any player instead, and recording is not offered.
const worklets = "AudioWorklet" in window;
if (!window.isSecureContext) {
  $("insecure").hidden = false;
}

// Starts the audio output: the chosen device, then the sound.
async function startOutput() {
  await useOutput();
  await context.resume();
  if (context.state !== "running") {
    throw new Error(`the audio system is ${context.state}`);
  }
}

// The player, made at the first Play; null if no audio output could start.
function thePlayer() {
  if (player) {
    return player;
  }
  if (worklets) {
    try {
      context ??= new AudioContext({ sampleRate: tape.frameRate, latencyHint: "playback" });
    } catch (error) {
      show(`No audio output could be started (${error.message}).`, { about: "audio" });
      return null;
    }
  }
  said = null;
  player = worklets ? new Player(context, workletUrl, wasm, tape.file, showPlayer)
    : new MediaPlayer(signalWav(), tape.frameRate, showPlayer);
  const name = tape.file.name;
  player.onerror = (error) => show(
    error instanceof RangeError
      ? `This browser could not hold ${name} for playing; the bitpulse program can play it.`
      : error.output ? `No audio output could be started (${error.message}).`
        : `Unable to play ${name} (${error.message}).`,
    { about: "audio" });
  if (worklets) {
    player.setVolume(levels().volume, levels().invert);
  }
  if (tape.startAt) {
    player.seek(tape.startAt);
  }
  return player;
}

function play() {
  if (!tape?.frames || !thePlayer()) {
    return;
  }
  describeMedia();
  player.play((worklets ? startOutput() : Promise.resolve()).then(() => clear("audio"), (error) => {
    error.output = true;
    throw error;
  }));
}

// One button plays and pauses; the second click of a double-click is not a
// second press.
$("play").addEventListener("click", (event) => {
  if (event.detail > 1) {
    return;
  }
  if (player?.state === "playing") {
    player.pause();
  } else {
    play();
  }
});
$("stop").addEventListener("click", () => {
  player?.stop();
  $("play").focus();
});

// The progress bar seeks: Play goes on from the second chosen.
function seek(frame) {
  if (!tape?.frames) {
    return;
  }
  frame = Math.min(Math.max(0, Math.round(frame)), tape.frames);
  if (player) {
    player.seek(frame);
  } else {
    tape.startAt = frame;
    showTime();
  }
}
const bar = $("progress");
bar.addEventListener("pointerdown", () => (bar.held = true));
bar.addEventListener("change", () => (bar.held = false));
bar.addEventListener("input", () => seek(Number(bar.value) * tape.frameRate));

// The lock screen and the headset's buttons.
function describeMedia() {
  if (!("mediaSession" in navigator)) {
    return;
  }
  navigator.mediaSession.metadata = new MediaMetadata({
    title: tape.file.name, artist: "bitpulse",
    artwork: installable ? [{ src: "icon-512.png", sizes: "512x512", type: "image/png" }] : [],
  });
  const actions = { play, pause: () => player?.pause(), stop: () => player?.stop(),
                    seekto: ({ seekTime }) => seek(seekTime * tape.frameRate) };
  for (const [action, handler] of Object.entries(actions)) {
    try {
      navigator.mediaSession.setActionHandler(action, handler);
    } catch {
      // Not offered by this browser.
    }
  }
}

// The screen stays on while playing (the browser lets go when it is hidden;
// it is taken again on return).
async function keepAwake() {
  if (!navigator.wakeLock || document.hidden || wakeLock) {
    return;
  }
  try {
    wakeLock = await navigator.wakeLock.request("screen");
    wakeLock.addEventListener("release", () => (wakeLock = null));
    if (player?.state !== "playing") {
      releaseWakeLock();
    }
  } catch {
    // Refused (battery saving, say): it plays on all the same.
  }
}

function releaseWakeLock() {
  wakeLock?.release();
  wakeLock = null;
}

document.addEventListener("visibilitychange", () => {
  if (!document.hidden && player?.state === "playing") {
    keepAwake();
  }
});

// ---- Audio outputs -----------------------------------------------------------
// Where the browser can send the sound to a chosen device (a USB sound adapter
// wired to the old machine, say), the page offers the list; Play uses it.

const canChoose = "setSinkId" in AudioContext.prototype && navigator.mediaDevices?.enumerateDevices;

async function listOutputs() {
  const select = $("output");
  let devices;
  try {
    devices = (await navigator.mediaDevices.enumerateDevices())
      .filter((device) => device.kind === "audiooutput" && device.deviceId !== "default");
  } catch (error) {
    show(`Unable to list the audio outputs (${error.message}).`);
    return;
  }
  const chosen = select.value;
  select.length = 1;
  devices.filter((device) => device.deviceId).forEach((device, i) => {
    select.add(new Option(device.label || `Output ${i + 1}`, device.deviceId));
  });
  select.value = [...select.options].some((option) => option.value === chosen) ? chosen : "";
  // Until the browser is allowed to, it hides the names (or the devices).
  $("names").hidden = devices.some((device) => device.label);
  $("output-row").hidden = false;
}

// Switches to the chosen output now if the context exists.
async function useOutput() {
  const sink = $("output").value;
  if (!context || !canChoose || sink === (context.sinkId || "")) {
    return;
  }
  try {
    await context.setSinkId(sink);
    clear("output");
  } catch (error) {
    show(`Unable to use that audio output (${error.message}); the sound goes to the` +
         " one in use.", { about: "output" });
  }
}

if (canChoose) {
  listOutputs();
  navigator.mediaDevices.addEventListener("devicechange", listOutputs);
  $("output").addEventListener("change", useOutput);
  $("names").addEventListener("click", async () => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      stream.getTracks().forEach((track) => track.stop());
    } catch (error) {
      show(`The browser did not allow the names to be shown (${error.message}).`);
      return;
    }
    listOutputs();
  });
}

// ---- Choosing and dropping -----------------------------------------------------

$("tape").addEventListener("change", (event) => {
  if (event.target.files.length) {
    open(event.target.files[0]);
  }
  event.target.value = ""; // the same file can be chosen again
});
// Each section takes what is dropped on it; anywhere else, nothing is
// taken, and the browser does not open the file in place of the page.
function dropTarget(section, take) {
  section.addEventListener("dragover", (event) => {
    event.preventDefault();
    event.stopPropagation();
    section.classList.add("over");
  });
  section.addEventListener("dragleave", (event) => {
    if (!section.contains(event.relatedTarget)) {
      section.classList.remove("over");
    }
  });
  section.addEventListener("drop", (event) => {
    event.preventDefault();
    event.stopPropagation();
    section.classList.remove("over");
    const { files } = event.dataTransfer;
    if (files.length) {
      take(files[0], files.length > 1
        ? `${files.length} files were dropped; this page takes one at a time: ${files[0].name}.`
        : "");
    }
  });
}
for (const type of ["dragover", "drop"]) {
  document.addEventListener(type, (event) => {
    event.preventDefault();
    event.dataTransfer.dropEffect = "none";
  });
}
dropTarget($("play-section"), open);

// Where the browser offers to install the page, a button says so.
let installing = null;
window.addEventListener("beforeinstallprompt", (event) => {
  event.preventDefault();
  installing = event;
  $("install").hidden = false;
});
$("install").addEventListener("click", async () => {
  $("install").hidden = true;
  await installing?.prompt();
  installing = null;
});
window.addEventListener("appinstalled", () => ($("install").hidden = true));

loadModule();
wasm.catch(moduleFailed);
const reading = setUpReading({ wasm: () => wasm, play: (file) => open(file, "", true), clock, bytes, base });
dropTarget($("read"), (file, note) => {
  reading.open(file, note);
  $("read-heading").focus();
});
if (installable && "serviceWorker" in navigator) {
  navigator.serviceWorker.register("sw.js", { type: "module" }).catch(() => {});
}
