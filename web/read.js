// SPDX-License-Identifier: MIT
// The page's "Read a tape" section: open a recording or record one, and get
// its tape image, with the report that bitpulse-decode gives. The reading
// is done by the decoder, compiled to WebAssembly, in a worker
// (read_worker.js); a recording's samples go to it from the audio thread
// (capture.js). This file only moves files, samples and words.
import { captureUrl, startReader } from "./parts.js";

// wasm(): the promise of the module's bytes; play(file): hands a tape image
// to the section above; clock, bytes and base: the page's words for times,
// sizes and names.
// Decoded audio goes to the reader in slices of this many frames; audio
// that would take DECODED_MAX bytes a channel is more than a browser decodes.
const SLICE_FRAMES = 1 << 19;
const DECODED_MAX = 1024 * 1024 * 1024;

export function setUpReading({ wasm, play, clock, bytes, base }) {
  const $ = (id) => document.getElementById(id);
  let job = null; // the audio being read: { worker, name, recording, result }
  let generation = 0;
  let capture = null; // the recording being made: { stream, context, node }

  function say(message) {
    $("read-message-text").textContent = message;
    $("read-message").hidden = !message;
  }

  function working(fraction) {
    if (fraction === null) {
      clearTimeout(working.timer);
      $("reading").hidden = true;
    } else {
      $("read-progress").value = fraction;
      $("read-percent").textContent = `${Math.floor(fraction * 100)}%`;
    }
  }

  function startWorking() {
    clearTimeout(working.timer);
    working(0);
    working.timer = setTimeout(() => ($("reading").hidden = false), 150);
  }

  // Invert waits while the audio is read.
  function busy(yes) {
    $("invert").disabled = yes;
  }

  // Forgets the audio read before, its worker and its downloads.
  function close() {
    stopRecording({ keep: false });
    if (job) {
      job.worker.terminate();
      job.context?.close();
      URL.revokeObjectURL(job.tapeUrl);
      URL.revokeObjectURL(job.recordingUrl);
    }
    job = null;
    working(null);
    busy(false);
    say("");
    $("read-result").hidden = true;
  }

  // A new job: its worker, and what it says.
  async function begin(name, recording) {
    close();
    const mine = ++generation;
    job = { worker: startReader(), name, recording };
    job.worker.onmessage = ({ data }) => mine === generation && hear(data);
    job.worker.onerror = (event) => {
      event.preventDefault();
      if (mine === generation) {
        failed(`The decoder could not be started (${event.message || "no worker"}).`);
      }
    };
    let module;
    try {
      module = await wasm();
    } catch (error) {
      if (mine === generation) {
        failed(`The decoder could not be loaded (${error.message}).`);
      }
      return null;
    }
    return mine === generation ? module : null;
  }

  function failed(message) {
    stopRecording({ keep: false });
    working(null);
    busy(false);
    say(message);
  }

  function hear(data) {
    if (data.progress !== undefined) {
      working(data.progress);
    } else if (data.level !== undefined) {
      $("level").value = Math.max(data.level, -60);
      // The words are announced: only when they change. The meter takes
      // their colour.
      if ($("recorder").dataset.words !== data.words) {
        $("recorder").dataset.words = data.words;
        $("level-words").textContent = data.words;
      }
      $("recorded").textContent = clock(data.seconds);
    } else if (data.ended) {
      stopRecording({ keep: true });
    } else if (data.decode) {
      decodeHere(data.decode);
    } else if (data.read) {
      shown(data.read);
    } else if (data.error) {
      const { name } = job;
      failed(data.error === "wav" ? `${name}: ${data.detail}`
        : data.error === "memory" ? `This browser could not hold ${name}; bitpulse-decode can read it.`
          : `Unable to read ${name} (${data.detail}).`);
    }
  }

  // ---- A recording's file ------------------------------------------------

  async function openRecording(file, note = "") {
    const module = await begin(file.name, false);
    if (!module) {
      return;
    }
    job.note = note;
    say(note);
    job.file = file;
    busy(true);
    startWorking();
    job.worker.postMessage({ wasm: module, file, invert: $("invert").checked });
  }

  // Not a WAV file the decoder reads, nor compressed audio that the worker
  // decoded itself (a codec its AudioDecoder lacks, or a container it does
  // not cut into packets, such as AIFF): the browser decodes it,
  // at the file's own rate where the worker found it, and the samples go to
  // the worker a slice at a time, each copied out of the decoded audio
  // between two of the page's tasks, so that none is long and the worker
  // keeps none.
  async function decodeHere({ rate, words, container }) {
    const { file, worker } = job;
    const mine = generation;
    let audio;
    try {
      const context = new OfflineAudioContext(1, 1, rate || 48000);
      audio = await context.decodeAudioData(await file.arrayBuffer());
    } catch {
      if (mine === generation) {
        failed(await undecodable(file, rate, words, container));
      }
      return;
    }
    if (mine !== generation) {
      return;
    }
    const count = audio.numberOfChannels;
    const { length } = audio;
    worker.postMessage({ slices: { rate: audio.sampleRate, channels: count, frames: length },
                         invert: $("invert").checked });
    for (let at = 0; at < length; at += SLICE_FRAMES) {
      const n = Math.min(SLICE_FRAMES, length - at);
      const slice = Array.from({ length: count }, (_, c) => {
        const samples = new Float32Array(n);
        audio.copyFromChannel(samples, c, at);
        return samples;
      });
      worker.postMessage({ slice }, slice.map((samples) => samples.buffer));
      await new Promise((resolve) => setTimeout(resolve, 0));
      if (mine !== generation) {
        return;
      }
    }
    worker.postMessage({ sliced: true });
  }

  // Why the browser could not decode a file: its length, where the file's
  // own player says it is too long to be held decoded; else what the WAV
  // reader said of it.
  async function undecodable(file, rate, words, container) {
    const seconds = await playingTime(file);
    const held = seconds * (rate || 48000) * 4;
    if (held >= DECODED_MAX) {
      return `${file.name}: at ${clock(seconds)} it is too long for this browser to decode` +
             ` at once (about ${bytes(Math.round(held))} a channel); bitpulse-decode reads it` +
             " whole, or split it into parts of under an hour";
    }
    return `${file.name}: ${words}; this browser cannot decode it either` +
           (container ? `; convert it to WAV first, for instance: ffmpeg -i ${file.name} out.wav`
             : "");
  }

  // A file's playing time, as the browser's media player finds it; 0 if it
  // cannot.
  function playingTime(file) {
    return new Promise((resolve) => {
      const player = new Audio();
      const url = URL.createObjectURL(file);
      const done = (seconds) => {
        URL.revokeObjectURL(url);
        player.removeAttribute("src");
        resolve(Number.isFinite(seconds) ? seconds : 0);
      };
      player.preload = "metadata";
      player.onloadedmetadata = () => done(player.duration);
      player.onerror = () => done(0);
      setTimeout(() => done(0), 5000);
      player.src = url;
    });
  }

  // ---- Recording ---------------------------------------------------------

  async function record() {
    if (!navigator.mediaDevices?.getUserMedia) {
      close();
      say(window.isSecureContext ? "This browser offers this page no audio input."
        : "Recording needs HTTPS or localhost; bitpulse.html works from disk.");
      return;
    }
    const module = await begin("the recording", true);
    if (!module) {
      return;
    }
    const mine = generation;
    busy(true);
    $("record").disabled = true;
    const device = $("input").value;
    try {
      // What a phone or a browser does for speech (echo cancellation, noise
      // suppression, gain control) would wreck the signal.
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: {
          deviceId: device ? { exact: device } : undefined, channelCount: 1,
          echoCancellation: false, noiseSuppression: false, autoGainControl: false,
        },
      });
      if (mine !== generation) {
        stream.getTracks().forEach((track) => track.stop());
        return;
      }
      capture = { stream, context: null, node: null };
      listInputs();
      // At the device's own rate, so that nothing is resampled.
      const { sampleRate } = stream.getAudioTracks()[0].getSettings();
      let context;
      try {
        context = new AudioContext(sampleRate ? { sampleRate } : {});
      } catch {
        context = new AudioContext();
      }
      capture.context = context;
      job.context = context;
      await context.audioWorklet.addModule(captureUrl);
      if (capture?.context !== context) {
        return;
      }
      const node = new AudioWorkletNode(context, "bitpulse-capture", {
        numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
        channelCount: 1, channelCountMode: "explicit",
      });
      capture.node = node;
      const { port1, port2 } = new MessageChannel();
      job.worker.postMessage({ wasm: module, record: { rate: context.sampleRate,
                                                        invert: $("invert").checked },
                               port: port2 }, [port2]);
      node.port.postMessage({ port: port1 }, [port1]);
      // The node's output is silence; joined to the output, it is run.
      context.createMediaStreamSource(stream).connect(node).connect(context.destination);
      await context.resume();
    } catch (error) {
      if (mine === generation) {
        failed(`No audio input could be recorded (${error.message}).`);
      }
      return;
    }
    job.name = `recording-${stamp(new Date())}`;
    $("level").value = -60;
    $("level-words").textContent = "";
    delete $("recorder").dataset.words;
    $("recorded").textContent = clock(0);
    $("recorder").hidden = false;
    $("stop-recording").focus();
  }

  // Ends the recording; keep: read what was recorded.
  function stopRecording({ keep }) {
    if (!capture) {
      return;
    }
    const { stream, node } = capture;
    capture = null;
    node?.port.postMessage({ stop: true });
    stream.getTracks().forEach((track) => track.stop());
    const focused = document.activeElement === $("stop-recording");
    $("recorder").hidden = true;
    $("record").disabled = false;
    if (focused) {
      $("record").focus();
    }
    if (keep) {
      startWorking();
    }
  }

  const stamp = (date) => {
    const two = (n) => String(n).padStart(2, "0");
    return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}-` +
           `${two(date.getHours())}${two(date.getMinutes())}${two(date.getSeconds())}`;
  };

  // ---- Audio inputs --------------------------------------------------------
  // Listed once the browser lets the page see them (after a first recording).

  async function listInputs() {
    let devices;
    try {
      devices = (await navigator.mediaDevices.enumerateDevices()).filter((device) =>
        device.kind === "audioinput" && device.deviceId && device.deviceId !== "default");
    } catch {
      return;
    }
    const select = $("input");
    const chosen = select.value;
    select.length = 1;
    devices.forEach((device, i) => select.add(new Option(device.label || `Input ${i + 1}`,
                                                         device.deviceId)));
    select.value = devices.some((device) => device.deviceId === chosen) ? chosen : "";
    $("input-row").hidden = devices.length === 0;
  }

  // ---- What was read -------------------------------------------------------

  function shown(result) {
    if (job.context) {
      job.context.close();
      job.context = null;
    }
    working(null);
    busy(false);
    if (!result.found && (result.frames > 0 || result.emptyImage === false)) {
      $("read-result").hidden = true;
      say(job.recording ? "No signal found in the recording" : `No signal found: ${job.name}`);
      return;
    }
    say(job.note ?? "");
    job.result = result;
    const n = result.uncertain;
    const verdict = !result.found ? "No samples: the tape image is empty"
      : n === 0 ? "Read cleanly: every bit was clear"
        : `Read, but ${n === 1 ? "1 place is" : `${n} places are`} uncertain: try again with` +
          " more or less volume";
    // Announced once its section is shown: a status set while hidden is lost.
    $("verdict").textContent = "";
    $("verdict").className = n ? "doubt" : "";
    const mine = job;
    setTimeout(() => {
      if (job === mine && !$("read-result").hidden) {
        $("verdict").textContent = verdict;
      }
    }, 100);
    showReport(result.report);
    URL.revokeObjectURL(job.tapeUrl);
    job.tapeUrl = URL.createObjectURL(result.tape);
    job.tapeName = `${job.recording ? job.name : base(job.name)}.bin`;
    const link = $("tape-download");
    link.href = job.tapeUrl;
    link.download = job.tapeName;
    link.textContent = `Download ${job.tapeName}`;
    $("tape-note").textContent = bytes(result.tape.size);
    $("recording-item").hidden = !result.recording;
    if (result.recording && !job.recordingUrl) {
      job.recordingUrl = URL.createObjectURL(result.recording);
      $("recording-download").href = job.recordingUrl;
      $("recording-download").download = `${job.name}.wav`;
      $("recording-download").textContent = `Download the recording, ${job.name}.wav`;
    }
    $("read-result").hidden = false;
  }

  // The report's lines, "What: how" each, and under the uncertain places,
  // their list; its terms in plainer words where the program's are terse.
  const plainer = { "Uncertain places": "Places it was unsure of" };
  function showReport(report) {
    const list = $("report");
    list.replaceChildren();
    let places = null;
    for (const line of report.split("\n").filter(Boolean)) {
      if (line.startsWith(" ") && list.lastElementChild) {
        places ??= list.lastElementChild.appendChild(document.createElement("ul"));
        places.appendChild(document.createElement("li")).textContent = line.trim();
        continue;
      }
      const at = line.indexOf(": ");
      const label = at < 0 ? line : line.slice(0, at);
      const term = list.appendChild(document.createElement("dt"));
      term.textContent = plainer[label] ?? label;
      term.dataset.label = label; // bitpulse-decode's own
      list.appendChild(document.createElement("dd")).textContent = at < 0 ? "" : line.slice(at + 2);
      places = null;
    }
  }

  // ---- Choices -------------------------------------------------------------

  $("recording").addEventListener("change", (event) => {
    if (event.target.files.length) {
      openRecording(event.target.files[0]);
    }
    event.target.value = "";
  });
  $("record").addEventListener("click", record);
  $("stop-recording").addEventListener("click", () => stopRecording({ keep: true }));
  // The same audio read again, the other way up.
  $("invert").addEventListener("change", () => {
    if (job?.result) {
      busy(true);
      startWorking();
      job.worker.postMessage({ invert: $("invert").checked });
    }
  });
  $("to-play").addEventListener("click", () => {
    play(new File([job.result.tape], job.tapeName));
    $("play-heading").focus();
  });
  if (navigator.mediaDevices?.enumerateDevices) {
    listInputs();
    navigator.mediaDevices.addEventListener("devicechange", listInputs);
  }
  // open(file, note): reads a recording's file, and shows note meanwhile.
  return { open: (file, note) => {
    openRecording(file, note);
    $("read-heading").focus();
  } };
}
