// SPDX-License-Identifier: MIT
// Converts one tape image away from the page's thread. The page starts a
// worker for each tape image chosen, and ends it when another is chosen.
//
//   in:  { wasm, file, asTape, stream }  the module's bytes and the tape
//                          image; one that is a recording is converted
//                          only asTape; stream: no WAV file is made
//        { signal: { volume, invert } }  make the WAV file of the 48 kHz
//                          signal, as bitpulse-play --volume --invert does;
//                          with the request's id
//   out: { recording }     the file is a recording, not converted
//        { progress }      0 to 1, now and then
//        { converted }     the WAV file (a Blob, or null when streamed) and
//                          what the page shows
//        { signalWav, id }  the 48 kHz WAV file (a Blob), for the request
//                          of that id
//        { error, detail } "memory" or "read", and the browser's words
import { loadConverter } from "./converter.js";

let converter = null;
let file = null;

// A WAV file as a Blob, each part appended as it comes, so that no more than
// one part is held outside the Blob at a time. Its size is in its header.
function blobOf(parts) {
  let blob = new Blob([]);
  let size = 0;
  for (const part of parts) {
    if (!size) {
      size = new DataView(part.buffer, part.byteOffset, 8).getUint32(4, true) + 8;
    }
    blob = new Blob([blob, part]);
    postMessage({ progress: blob.size / size });
  }
  return new Blob([blob], { type: "audio/wav" });
}

// stream: the WAV file is not made here; the service worker writes it when
// it is downloaded.
async function convert(stream) {
  const tape = new Uint8Array(await file.arrayBuffer());
  const wav = stream ? null : blobOf(converter.wavParts(tape));
  // The first eight bytes' samples, for the picture of the signal.
  const samples = converter.samples(tape.subarray(0, 8)).slice();
  postMessage({
    converted: {
      wav, wavSize: 44 + 8 * tape.length, samples,
      frames: converter.signalFrameCount(tape.length),
      frameRate: converter.frameRate,
      signalWavSize: tape.length <= converter.maxSignalTapeSize
        ? converter.signalWavSize(tape.length) : 0,
    },
  });
}

// Made in one go once the tape image is read, so that a request that comes
// meanwhile cannot change the levels under it.
async function signal({ volume, invert }, id) {
  const tape = new Uint8Array(await file.arrayBuffer());
  converter.setVolume(volume, invert);
  converter.holdTape(tape);
  postMessage({ signalWav: blobOf(converter.signalWavParts()), id });
}

onmessage = async ({ data }) => {
  try {
    if (data.file) {
      converter = await loadConverter(data.wasm);
      file = data.file;
      const head = new Uint8Array(await file.slice(0, 4096).arrayBuffer());
      if (!data.asTape && converter.isRecording(head)) {
        postMessage({ recording: true });
        return;
      }
      await convert(data.stream);
    } else if (data.signal) {
      await signal(data.signal, data.id);
    }
  } catch (error) {
    const memory = error instanceof RangeError || error.name === "QuotaExceededError";
    postMessage({ error: memory ? "memory" : "read", detail: String(error.message || error) });
  }
};
