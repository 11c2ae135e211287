// SPDX-License-Identifier: MIT
// The WebAssembly module under Node: the program's bytes, from the same code.
//
//   node module_test.mjs --web DIR --bitpulse PROGRAM
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { test } from "node:test";
import { native, options, pseudoRandom, sha256 } from "./common.mjs";

const { loadConverter } = await import(pathToFileURL(resolve(options.web, "converter.js")));
const wasm = readFileSync(join(options.web, "bitpulse.wasm"));
const converter = await loadConverter(wasm);
const folder = mkdtempSync(join(tmpdir(), "bitpulse-web-"));
process.on("exit", () => rmSync(folder, { recursive: true, force: true }));

const wav = (tape) => Buffer.concat(converter.wavParts(tape));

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
  assert.deepEqual(Buffer.from(converter.samples(tape, converter.run - 2, 4)),
                   whole.subarray(44 + 8 * (converter.run - 2), 44 + 8 * (converter.run + 2)));
});

test("refuses a tape image larger than the header can state", () => {
  assert.equal(converter.maxTapeSize, 536870907);
  assert.throws(() => converter.wavParts({ length: 536870908 }), RangeError);
});
