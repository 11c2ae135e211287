// SPDX-License-Identifier: MIT
// Shared by the web tests: options, skipping, tape images made here, and the
// native program.
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { parseArgs } from "node:util";

export const { values: options } = parseArgs({
  options: {
    web: { type: "string" },
    bitpulse: { type: "string" },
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

// What the native program writes for tape, converted in folder.
export function native(folder, name, tape) {
  const tapePath = join(folder, name);
  const wavPath = join(folder, `${name}.native.wav`);
  writeFileSync(tapePath, tape);
  execFileSync(options.bitpulse, [tapePath, wavPath]);
  return readFileSync(wavPath);
}
