// SPDX-License-Identifier: MIT
// Reads a tape image back from audio, away from the page's thread, with the
// decoder of bitpulse-decode (reading.js). The page starts a worker for each
// recording opened or made, and ends it when another comes. It keeps the
// audio, so that it can be read again with the other polarity.
//
//   in:  { wasm, file, invert }   a recording's file: read as a WAV file, or
//                                 else asked of the page as samples
//        { samples: { channels, rate } }  the samples the page decoded
//        { slices: { rate, channels, frames }, invert }, then { slice }
//                                 (one Float32Array a channel) for each
//                                 slice, then { sliced }: the same, a slice
//                                 at a time
//                                 (FLAC, MP3, Ogg, MP4 and Matroska
//                                 files are decoded here by the browser's
//                                 AudioDecoder, where it has one that
//                                 takes their codec)
//        { wasm, record: { rate, invert }, port }  a recording as it is
//                                 made: { frames } from the port (mono), then
//                                 { end }
//        { invert }               read the same audio again, so
//   out: { progress }             0 to 1, now and then
//        { decode: { rate, words, container, again } }  not a WAV file
//                                 it reads: the page decodes it at rate (0:
//                                 any), and says words if it cannot; again:
//                                 to read it the other way up
//        { level, words, seconds }  while recording, ten times a second
//        { ended }                the signal has ended: recording can stop
//        { read }                 what was read: found, tape (a Blob),
//                                 report, uncertain, frames, recording (a
//                                 Blob of the recording's WAV file)
//        { error, detail }        "wav": the WAV reader's words in detail;
//                                 "memory" or "read": the browser's
import { encodedAudio, loadReader } from "./reading.js";

let reader = null;
// What was read: { wav: Blob }, { encoded: File, code } (decoded here),
// { decoded } (by the page) or { channels, rate }.
let audio = null;
let recording = null;
let decoding = null; // what the page was asked to decode

// Up to 256 KiB of a recording is gathered before it joins its Blob.
const GATHER = 256 * 1024;

function progress(fraction) {
  postMessage({ progress: fraction });
}

function report(result, extra = {}) {
  if (result.error) {
    postMessage({ error: "wav", detail: reader.words(result.error) });
    return;
  }
  const tape = new Blob(result.tape, { type: "application/octet-stream" });
  postMessage({ read: { ...result, tape, ...extra } });
}

async function readFile(file, invert) {
  const result = await reader.readWav(file, invert, progress);
  if (!result.error) {
    audio = { wav: file };
    report(result);
    return;
  }
  const code = result.error;
  if (!reader.browserMayDecode(code)) {
    report(result);
    return;
  }
  // The browser's AudioDecoder may decode it here, a packet at a time.
  const decoded = await decodeHere(file, invert);
  if (decoded) {
    audio = { encoded: file, code };
    report(decoded);
    return;
  }
  await askPage(file, code);
}

// The page decodes a file the WAV reader refused with code, at the file's
// own rate if the rate is known and one a WAV file could have.
async function askPage(file, code, again = false) {
  const rate = await reader.fileRate(file);
  const refused = rate ? reader.start(rate, 1, false) : 0;
  if (refused < 0) {
    report({ error: refused });
    return;
  }
  decoding = { rate, words: reader.words(code), container: reader.namesContainer(code) };
  postMessage({ decode: again ? { ...decoding, again } : decoding });
}

// Compressed audio decoded here by the browser's AudioDecoder, its packets
// cut from the file a slice at a time, each packet's samples read as they
// come and let go at once. The result (see report), or null where this
// browser's AudioDecoder is missing, refuses the codec or fails on the file:
// then the page decodes it.
async function decodeHere(file, invert) {
  if (typeof AudioDecoder !== "function") {
    return null;
  }
  let source;
  try {
    source = await encodedAudio(file);
  } catch {
    return null; // headers it cannot make sense of
  }
  if (!source) {
    return null;
  }
  const { config } = source;
  try {
    if (!(await AudioDecoder.isConfigSupported(config)).supported) {
      return null;
    }
  } catch {
    return null;
  }
  const refused = reader.start(config.sampleRate, config.numberOfChannels, invert);
  if (refused < 0) {
    return { error: refused };
  }
  const parts = [];
  let frames = 0;
  let done = false;
  let failure = null;
  let wake = () => {};
  // The frames the file says are not its sound: an encoder's priming, cut
  // as they come, and the end's padding, cut from the last output (held
  // until another comes, or the end).
  const trim = source.trim ?? { start: 0, end: 0 };
  let priming = trim.start;
  let held = null;
  const feed = (channels) => {
    const fed = reader.feedChannels(channels);
    parts.push(...fed.parts);
    done = fed.done;
    frames += channels[0].length;
  };
  const decoder = new AudioDecoder({
    output: (data) => {
      try {
        if (done || failure) {
          return;
        }
        if (data.numberOfChannels !== config.numberOfChannels ||
            data.sampleRate !== config.sampleRate) {
          throw new Error("the decoded audio changed its rate or channels");
        }
        const n = data.numberOfFrames;
        const cut = Math.min(priming, n);
        priming -= cut;
        const channels = Array.from({ length: data.numberOfChannels }, (_, c) => {
          const plane = new Float32Array(n);
          data.copyTo(plane, { planeIndex: c, format: "f32-planar" });
          return plane.subarray(cut);
        });
        if (cut < n) {
          if (held) {
            feed(held);
          }
          held = channels;
        }
      } catch (error) {
        failure = error;
      } finally {
        data.close();
      }
    },
    error: (error) => {
      failure ??= error;
      wake();
    },
  });
  try {
    decoder.configure(config);
    let told = 0;
    for await (const { data, timestamp, end } of source.chunks()) {
      if (failure || done) {
        break;
      }
      decoder.decode(new EncodedAudioChunk({ type: "key", timestamp, data }));
      while (decoder.decodeQueueSize > 8 && !failure) {
        await new Promise((resolve) => {
          wake = resolve;
          decoder.addEventListener("dequeue", resolve, { once: true });
        });
      }
      if (end - told >= file.size / 100) {
        told = end;
        progress(end / file.size);
      }
    }
    if (!failure && !done) {
      await decoder.flush();
    }
    if (held && !failure && !done) {
      feed(held.map((plane) => plane.subarray(0, Math.max(0, plane.length - trim.end))));
    }
  } catch (error) {
    failure ??= error;
  } finally {
    if (decoder.state !== "closed") {
      decoder.close();
    }
  }
  return failure ? null : reader.finish(parts, frames);
}

function readSamples({ channels, rate }, invert) {
  audio = { channels, rate };
  report(reader.readChannels(channels, rate, invert, progress));
}

// Audio the page decoded, in slices as the page hands them on: each is read
// as it comes and not kept (to read it again, the page decodes it again).
let sliced = null;

function startSlices({ rate, channels, frames }, invert) {
  const error = reader.start(rate, channels, invert);
  if (error < 0) {
    report({ error });
    return;
  }
  sliced = { frames, fed: 0, parts: [], done: false };
}

function takeSlice(channels) {
  if (!sliced || sliced.done) {
    return;
  }
  const fed = reader.feedChannels(channels);
  sliced.parts.push(...fed.parts);
  sliced.done = fed.done;
  sliced.fed += channels[0]?.length ?? 0;
  progress(Math.min(1, sliced.fed / sliced.frames));
}

function endSlices() {
  if (sliced) {
    audio = { decoded: true };
    report(reader.finish(sliced.parts, sliced.frames));
    sliced = null;
  }
}

// A recording as it comes: each block is read at once, and kept in the
// recording's WAV file.
function record({ rate, invert }, port) {
  const error = reader.start(rate, 1, invert);
  if (error < 0) {
    report({ error });
    return;
  }
  recording = { rate, frames: 0, body: new Blob([]), gathered: [], size: 0, parts: [],
                told: 0, level: -Infinity, words: "", ended: false };
  port.onmessage = ({ data }) => {
    if (data.frames) {
      take(data.frames);
    } else if (data.end) {
      port.close();
      endRecording();
    }
  };
}

function take(frames) {
  const r = recording;
  const fed = reader.feed(frames, 1);
  r.parts.push(...fed.parts);
  r.frames += frames.length;
  r.gathered.push(frames);
  r.size += frames.byteLength;
  if (r.size >= GATHER) {
    r.body = new Blob([r.body, ...r.gathered]);
    r.gathered = [];
    r.size = 0;
  }
  if (fed.level >= r.level) {
    r.level = fed.level;
    r.words = fed.words;
  }
  if (r.frames - r.told >= r.rate / 10) {
    r.told = r.frames;
    postMessage({ level: r.level, words: r.words, seconds: r.frames / r.rate });
    r.level = -Infinity;
  }
  if (fed.state & 2 && !r.ended) {
    r.ended = true;
    postMessage({ ended: true });
  }
}

function endRecording() {
  const r = recording;
  const wav = new Blob([reader.recordingHeader(r.rate, r.frames), r.body, ...r.gathered],
                       { type: "audio/wav" });
  recording = null;
  audio = { wav, recorded: true };
  report(reader.finish(r.parts, r.frames), { recording: wav });
}

async function again(invert) {
  if (audio?.wav) {
    const result = await reader.readWav(audio.wav, invert, progress);
    report(result, audio.recorded ? { recording: audio.wav } : {});
  } else if (audio?.encoded) {
    const decoded = await decodeHere(audio.encoded, invert);
    if (decoded) {
      report(decoded);
    } else {
      await askPage(audio.encoded, audio.code, true);
    }
  } else if (audio?.decoded) {
    postMessage({ decode: { ...decoding, again: true } });
  } else if (audio) {
    readSamples(audio, invert);
  }
}

onmessage = async ({ data }) => {
  try {
    if (data.wasm) {
      reader = await loadReader(data.wasm);
    }
    if (data.file) {
      await readFile(data.file, data.invert);
    } else if (data.samples) {
      readSamples(data.samples, data.invert);
    } else if (data.slices) {
      startSlices(data.slices, data.invert);
    } else if (data.slice) {
      takeSlice(data.slice);
    } else if (data.sliced) {
      endSlices();
    } else if (data.record) {
      record(data.record, data.port);
    } else if (data.invert !== undefined) {
      await again(data.invert);
    }
  } catch (error) {
    const memory = error instanceof RangeError || error.name === "QuotaExceededError";
    postMessage({ error: memory ? "memory" : "read", detail: String(error.message || error) });
  }
};
