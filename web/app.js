// SPDX-License-Identifier: MIT
// The page: choose or drop a tape image, see it, download its WAV file,
// play it.
import { loadConverter } from "./converter.js";
import { Player, PLAY_RATE } from "./player.js";

// The largest tape image the page takes: its WAV file (512 MiB) is held in
// memory.
export const PAGE_MAX_TAPE = 64 * 1024 * 1024;

const $ = (id) => document.getElementById(id);
const converterReady = loadConverter();
let player = null;
let context = null;
let downloadUrl = null;

function show(message) {
  $("message").textContent = message;
  $("message").hidden = !message;
}

function clock(seconds) {
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, "0")}`;
}

function bytes(n) {
  if (n < 1024) {
    return `${n} bytes`;
  }
  const units = ["KiB", "MiB"];
  let value = n / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    ++unit;
  }
  return `${value.toFixed(1)} ${units[unit]} (${n} bytes)`;
}

// The first bytes' samples as levels, with the bit boundaries marked and
// each bit's value written over it.
function drawSignal(samples) {
  const canvas = $("signal");
  const g = canvas.getContext("2d");
  const { width, height } = canvas;
  const style = getComputedStyle(document.body);
  g.clearRect(0, 0, width, height);
  // Four bytes where the page is narrow, eight where there is room.
  const shown = canvas.clientWidth < 500 ? 32 : 64;
  const bits = Math.min(samples.length, shown);
  if (bits === 0) {
    g.fillStyle = style.color;
    g.font = "16px system-ui, sans-serif";
    g.fillText("An empty tape image: no samples.", 12, height / 2);
    return;
  }
  const step = width / shown;
  const y = (sample) => 20 + ((255 - sample) / 255) * (height - 40);
  g.strokeStyle = "rgba(127, 127, 127, 0.35)";
  g.lineWidth = 1;
  for (let i = 0; i <= bits; ++i) {
    const x = Math.round(i * step) + 0.5;
    g.lineWidth = i % 8 === 0 ? 2 : 1;
    g.beginPath();
    g.moveTo(x, 10);
    g.lineTo(x, height - 10);
    g.stroke();
  }
  g.beginPath();
  g.moveTo(0, y(128));
  g.lineTo(bits * step, y(128));
  g.stroke();
  g.strokeStyle = "#2a7ae2";
  g.lineWidth = 2.5;
  g.beginPath();
  for (let i = 0; i < bits; ++i) {
    const level = y(samples[i]);
    if (i === 0) {
      g.moveTo(0, level);
    } else {
      g.lineTo(i * step, level);
    }
    g.lineTo((i + 1) * step, level);
  }
  g.stroke();
  g.fillStyle = style.color;
  g.font = "12px system-ui, sans-serif";
  g.textAlign = "center";
  for (let i = 0; i < bits; ++i) {
    g.fillText(samples[i] === 224 ? "1" : "0", (i + 0.5) * step, height - 2);
  }
}

function stopPlayback() {
  if (player) {
    player.stop();
  }
  $("play").disabled = false;
  $("stop").disabled = true;
}

function showTime() {
  if (!player) {
    return;
  }
  $("time").textContent = `${clock(player.elapsed)} / ${clock(player.duration)}`;
  $("progress").value = player.duration ? player.elapsed / player.duration : 0;
  if (player.playing) {
    requestAnimationFrame(showTime);
  } else if (player.start !== null) {
    // Played to its end.
    stopPlayback();
  }
}

async function open(file) {
  stopPlayback();
  player = null;
  show("");
  $("result").hidden = true;
  if (file.size > PAGE_MAX_TAPE) {
    show(`Tape image too large: ${file.name} (this page takes up to 64 MiB;` +
         ` the bitpulse program takes up to 512 MiB)`);
    return;
  }
  let tape;
  try {
    tape = new Uint8Array(await file.arrayBuffer());
  } catch {
    show(`Unable to read ${file.name}`);
    return;
  }
  const converter = await converterReady;
  const blob = new Blob(converter.wavParts(tape), { type: "audio/wav" });
  if (downloadUrl) {
    URL.revokeObjectURL(downloadUrl);
  }
  downloadUrl = URL.createObjectURL(blob);
  const link = $("download");
  link.href = downloadUrl;
  link.download = `${file.name.replace(/\.[^.]*$/, "") || file.name}.wav`;
  link.textContent = `Download ${link.download} (${bytes(blob.size)})`;
  $("name").textContent = file.name;
  $("size").textContent = bytes(tape.length);
  $("duration").textContent = `${clock(tape.length / 600)} (${(tape.length / 600).toFixed(2)} s)`;
  $("time").textContent = `0:00 / ${clock(tape.length / 600)}`;
  $("progress").value = 0;
  $("result").hidden = false;
  drawSignal(converter.samples(tape, 0, Math.min(tape.length, 8)));
  listOutputs();
  $("play").onclick = async () => {
    stopPlayback();
    if (!context) {
      context = new AudioContext({ sampleRate: PLAY_RATE });
    }
    const sink = $("output").value;
    if (sink !== (context.sinkId || "") && "setSinkId" in context) {
      try {
        await context.setSinkId(sink);
      } catch (error) {
        show(`Unable to use that audio output: ${error.message}`);
      }
    }
    await context.resume();
    player = new Player(context, converter, tape);
    player.play();
    $("play").disabled = true;
    $("stop").disabled = false;
    $("stop").focus();
    showTime();
  };
  $("stop").onclick = () => {
    stopPlayback();
    showTime();
    $("play").focus();
  };
}

// Where the browser can send the sound to a chosen device (a USB sound
// adapter wired to the old machine, say), offer the list; Play uses it.
async function listOutputs() {
  if (!("setSinkId" in AudioContext.prototype) || !navigator.mediaDevices?.enumerateDevices) {
    return;
  }
  const select = $("output");
  const devices = (await navigator.mediaDevices.enumerateDevices())
    .filter((device) => device.kind === "audiooutput" && device.deviceId !== "default");
  select.length = 1;
  devices.forEach((device, i) => {
    select.add(new Option(device.label || `Output ${i + 1}`, device.deviceId));
  });
  $("output-row").hidden = false;
}

$("tape").addEventListener("change", (event) => {
  if (event.target.files.length) {
    open(event.target.files[0]);
  }
});
const drop = $("drop");
drop.addEventListener("dragover", (event) => {
  event.preventDefault();
  drop.classList.add("over");
});
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
document.addEventListener("dragover", (event) => event.preventDefault());
document.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  if (event.dataTransfer.files.length) {
    open(event.dataTransfer.files[0]);
  }
});
converterReady.catch((error) => show(`Unable to load the converter: ${error.message}`));
