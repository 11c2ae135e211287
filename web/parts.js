// SPDX-License-Identifier: MIT
// Where the page's other parts come from: the files beside this one, as any
// static server serves them. The single-file page (bitpulse.html, made by
// single_page.py for opening from disk) carries the same parts inline and
// replaces this file with its own few lines.

// The module's bytes.
export async function wasmBytes() {
  const response = await fetch(new URL("bitpulse.wasm", import.meta.url));
  if (!response.ok) {
    throw new Error(`bitpulse.wasm: ${response.status} ${response.statusText}`.trim());
  }
  return response.arrayBuffer();
}

// A new conversion worker (worker.js).
export function startWorker() {
  return new Worker(new URL("worker.js", import.meta.url), { type: "module" });
}

// A new reading worker (read_worker.js).
export function startReader() {
  return new Worker(new URL("read_worker.js", import.meta.url), { type: "module" });
}

// The audio thread's modules: playing (worklet.js) and recording (capture.js).
export const workletUrl = new URL("worklet.js", import.meta.url).href;
export const captureUrl = new URL("capture.js", import.meta.url).href;

// Served, the page can be installed and work offline (sw.js).
export const installable = true;
