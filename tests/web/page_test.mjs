// SPDX-License-Identifier: MIT
// The web page in a real browser: Debian's chromium, headless, driven by
// playwright-core. The page is served from 127.0.0.1 as any static server
// would; its downloads are compared with the native program's output.
//
//   node page_test.mjs --web DIR --bitpulse PROGRAM [--out DIR]
//
// The browser is $CHROMIUM, or chromium on the PATH.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { after, before, test } from "node:test";
import { native, options, pseudoRandom, sha256, skip } from "./common.mjs";

function findChromium() {
  if (process.env.CHROMIUM) {
    return process.env.CHROMIUM;
  }
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  } catch {
    return null;
  }
}

const executablePath = findChromium();
if (!executablePath) {
  skip("needs chromium (Debian's chromium package) on the PATH or in $CHROMIUM");
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  skip("needs playwright-core: run npm ci in tests/web");
}

const types = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css",
  ".wasm": "application/wasm", ".png": "image/png",
};

// A static file server for the page's folder, on 127.0.0.1.
function serve(folder) {
  const server = createServer((request, response) => {
    const path = new URL(request.url, "http://localhost").pathname;
    const file = join(folder, normalize(path === "/" ? "/index.html" : path));
    try {
      const body = readFileSync(file);
      response.writeHead(200, { "content-type": types[extname(file)] || "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const folder = mkdtempSync(join(tmpdir(), "bitpulse-page-"));
let server;
let browser;
let origin;
const requests = [];

before(async () => {
  server = await serve(options.web);
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run", "--autoplay-policy=no-user-gesture-required"],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
  rmSync(folder, { recursive: true, force: true });
});

// A new page at the given width, every request it makes recorded; anything
// not for the page's own server is refused.
async function openPage(width = 1000) {
  const page = await browser.newPage({ viewport: { width, height: 900 } });
  await page.route("**/*", (route) => {
    const url = route.request().url();
    requests.push(url);
    return url.startsWith(origin) ? route.continue() : route.abort();
  });
  page.on("pageerror", (error) => assert.fail(`page error: ${error.message}`));
  await page.goto(origin + "/");
  return page;
}

async function choose(page, name, tape) {
  await page.setInputFiles("#tape", { name, mimeType: "application/octet-stream",
                                      buffer: Buffer.from(tape) });
  await page.waitForFunction((n) => !document.getElementById("result").hidden &&
    document.getElementById("name").textContent === n, name);
}

// The download link's bytes, digested in the page.
async function download(page) {
  return page.evaluate(async () => {
    const link = document.getElementById("download");
    const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    return {
      href: link.href, name: link.download, length: bytes.length,
      sha256: [...digest].map((b) => b.toString(16).padStart(2, "0")).join(""),
    };
  });
}

test("downloads are the program's bytes", async () => {
  const page = await openPage();
  for (const [name, tape] of [["empty.bin", new Uint8Array(0)], ["few.tap", pseudoRandom(5, 1)],
                              ["game.bin", pseudoRandom(300 * 1024, 2)]]) {
    await choose(page, name, tape);
    const got = await download(page);
    const expected = native(folder, name, tape);
    assert.match(got.href, /^blob:/);
    assert.equal(got.name, name.replace(/\.[^.]*$/, "") + ".wav");
    assert.equal(got.length, expected.length);
    assert.equal(got.sha256, sha256(expected), name);
    const size = await page.textContent("#size");
    assert.match(size, new RegExp(`${tape.length}`));
    const total = await page.textContent("#time");
    const seconds = Math.floor(tape.length / 600);
    assert.equal(total, `0:00 / ${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`);
  }
  await page.close();
});

test("a tape image dropped onto the page", async () => {
  const page = await openPage();
  const tape = pseudoRandom(1000, 5);
  await page.evaluate((bytes) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(bytes)], "dropped.bin"));
    document.getElementById("drop").dispatchEvent(
      new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, Array.from(tape));
  await page.waitForFunction(() => document.getElementById("name").textContent === "dropped.bin");
  assert.equal((await download(page)).sha256, sha256(native(folder, "dropped.bin", tape)));
  await page.close();
});

test("a tape image over the page's limit is refused with a message", async () => {
  const big = join(folder, "big.bin");
  writeFileSync(big, "");
  truncateSync(big, 64 * 1024 * 1024 + 1);
  const page = await openPage();
  await page.setInputFiles("#tape", big);
  await page.waitForSelector("#message:not([hidden])");
  assert.match(await page.textContent("#message"), /^Tape image too large: big\.bin/);
  assert.equal(await page.isHidden("#result"), true);
  await page.close();
});

test("Play makes the time advance, Stop halts it, from the keyboard", async () => {
  const page = await openPage();
  await choose(page, "ten.bin", pseudoRandom(6000, 3));
  // Chromium can send Web Audio to a chosen device: the choice is offered.
  await page.waitForSelector("#output-row:not([hidden])");
  await page.focus("#play");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => /^0:0[1-9] \/ 0:10$/.test(
    document.getElementById("time").textContent), null, { timeout: 15000 });
  assert.ok(await page.evaluate(() => document.getElementById("progress").value > 0));
  await page.keyboard.press("Enter"); // Stop has the focus now
  const stopped = await page.textContent("#time");
  await page.waitForTimeout(1500);
  assert.equal(await page.textContent("#time"), stopped);
  assert.equal(await page.isEnabled("#play"), true);
  assert.equal(await page.isDisabled("#stop"), true);
  await page.close();
});

test("what is played is the WAV's samples, held square at 48 kHz", async () => {
  const page = await openPage();
  const result = await page.evaluate(async (tape) => {
    const { loadConverter } = await import("./converter.js");
    const { Player, PLAY_RATE } = await import("./player.js");
    const converter = await loadConverter();
    const bytes = new Uint8Array(tape);
    const hold = PLAY_RATE / 4800;
    const context = new OfflineAudioContext(1, bytes.length * 8 * hold, PLAY_RATE);
    new Player(context, converter, bytes).play();
    const played = (await context.startRendering()).getChannelData(0);
    const samples = converter.samples(bytes, 0, bytes.length);
    let wrong = 0;
    for (let frame = 0; frame < played.length; ++frame) {
      if (played[frame] !== (samples[Math.floor(frame / hold)] - 128) / 128) {
        ++wrong;
      }
    }
    return { frames: played.length, wrong, first: Array.from(played.slice(0, 20)) };
  }, Array.from(pseudoRandom(7000, 4))); // more than two 5 s chunks
  assert.equal(result.frames, 7000 * 80);
  assert.equal(result.wrong, 0);
  assert.ok(result.first.every((v) => v === 0.75 || v === -0.75));
  await page.close();
});

test("readable at phone width; the README's picture", async () => {
  const page = await openPage(390);
  await choose(page, "hello.bin", readFileSync(new URL("../../examples/hello.bin", import.meta.url)));
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
  if (options.out) {
    await page.screenshot({ path: join(options.out, "web-screenshot.png"), fullPage: true });
  }
  await page.close();
});

test("nothing is requested from any other host", () => {
  assert.ok(requests.length > 0);
  for (const url of requests) {
    assert.ok(url.startsWith(origin + "/") || url.startsWith("blob:"), url);
  }
});
