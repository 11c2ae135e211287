// SPDX-License-Identifier: MIT
// The web page in a real browser: Debian's chromium, headless, driven by
// playwright-core. The page is served from 127.0.0.1 as any static server
// would, and opened from disk as bitpulse.html; its downloads are compared
// with the native programs' output and with the rule of the 48 kHz signal.
//
//   node page_test.mjs --web DIR [--bitpulse PROGRAM] [--bitpulse-play PROGRAM] [--out DIR]
//
// The browser is $CHROMIUM, or chromium on the PATH.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { createReadStream, existsSync, mkdtempSync, readFileSync, rmSync, statSync, truncateSync,
         writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, test } from "node:test";
import { axeSource, chromium, executablePath, serve } from "./browser.mjs";
import { native, options, pseudoRandom, sha256, signalModel, signalWavModel } from "./common.mjs";

const folder = mkdtempSync(join(tmpdir(), "bitpulse-page-"));
let server;
let browser;
// A name for this machine as another one on the home network would reach
// it: over plain HTTP there, the page is not in a secure context.
const lanHost = "bitpulse-lan.test";
const lanOrigin = () => server.origin.replace("127.0.0.1", lanHost);
const requests = [];

before(async () => {
  server = await serve(options.web);
  browser = await chromium.launch({
    executablePath,
    headless: true,
    args: ["--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run", "--autoplay-policy=no-user-gesture-required",
           `--host-resolver-rules=MAP ${lanHost} 127.0.0.1`],
  });
});

after(async () => {
  await browser?.close();
  server?.close();
  rmSync(folder, { recursive: true, force: true });
});

// A new page at the given width, in a context of its own, every request it
// makes recorded; anything not for the page's own server is refused. With
// url, from there (a file:// URL, say) and not routed.
async function openPage({ width = 1000, url = null, init = null, scale = 1, phone = false,
                          origin = server.origin, serviceWorkers = "allow" } = {}) {
  const context = await browser.newContext({
    viewport: { width, height: 900 }, deviceScaleFactor: scale, acceptDownloads: true,
    isMobile: phone, hasTouch: phone, serviceWorkers,
  });
  const page = await context.newPage();
  if (init) {
    await page.addInitScript(init);
  }
  if (!url) {
    await page.route("**/*", (route) => {
      const request = route.request().url();
      requests.push(request);
      return request.startsWith(origin) ? route.continue() : route.abort();
    });
  }
  page.on("pageerror", (error) => assert.fail(`page error: ${error.message}`));
  page.on("close", () => context.close());
  await page.goto(url || origin + "/");
  return page;
}

async function choose(page, name, tape) {
  await page.setInputFiles("#tape", { name, mimeType: "application/octet-stream",
                                      buffer: Buffer.from(tape) });
  await shown(page, name);
}

const shown = (page, name) => page.waitForFunction((n) =>
  !document.getElementById("result").hidden &&
  document.getElementById("name").textContent === n, name);

const text = (page, selector) => page.textContent(selector).then((t) => t.trim());

// A link's bytes, digested in the page. A link that the service worker
// serves is made when first clicked.
async function download(page, selector = "#download") {
  let name = null;
  if ((await page.getAttribute(selector, "href")) === "#") {
    const downloaded = page.waitForEvent("download");
    await page.click(selector);
    name = (await downloaded).suggestedFilename();
  }
  const got = await page.evaluate(async (s) => {
    const link = document.querySelector(s);
    const bytes = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
    return {
      href: link.href, name: link.download, length: bytes.length,
      sha256: [...digest].map((b) => b.toString(16).padStart(2, "0")).join(""),
    };
  }, selector);
  return name ? { ...got, name } : got;
}

// The WAV file for any player: made on the first click, then downloaded.
async function signalDownload(page) {
  const downloaded = page.waitForEvent("download");
  await page.click("#signal-download");
  const name = (await downloaded).suggestedFilename();
  return { ...await download(page, "#signal-download"), name };
}

const expectedWav = (name, tape) => sha256(options.bitpulse
  ? native(folder, name, tape) : Buffer.concat([wavHeader(tape.length), samplesOf(tape)]));

// For a run without the native program: the WAV image, written out plainly.
function wavHeader(n) {
  const header = Buffer.from("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\xc0\x12\0\0\xc0\x12\0\0\x01\0\x08\0data\0\0\0\0", "latin1");
  header.writeUInt32LE(36 + 8 * n, 4);
  header.writeUInt32LE(8 * n, 40);
  return header;
}
const samplesOf = (tape) => Buffer.from(Array.from(tape, (byte) =>
  [7, 6, 5, 4, 3, 2, 1, 0].map((bit) => ((byte >> bit) & 1 ? 224 : 32))).flat());

function expectedSignalWav(name, tape) {
  const model = sha256(signalWavModel(tape));
  if (options["bitpulse-play"]) {
    assert.equal(sha256(native(folder, name, tape, options["bitpulse-play"])), model,
                 "bitpulse-play writes the rule's bytes");
  }
  return model;
}

test("downloads are the programs' bytes; sizes and times in words", async () => {
  const page = await openPage();
  for (const [name, tape, size, time] of [
    ["empty.bin", new Uint8Array(0), "0 bytes", "0:00 / 0:01"],
    ["one.tap", Uint8Array.of(0x5a), "1 byte", "0:00 / 0:01"],
    ["few.tap", pseudoRandom(62, 1), "62 bytes", "0:00 / 0:01"],
    ["game.bin", pseudoRandom(393260, 2), "384.0 KiB (393,260 bytes)", "0:00 / 10:56"],
    ["long.bin", pseudoRandom(600 * 3600, 3), "2.1 MiB (2,160,000 bytes)", "0:00 / 1:00:01"],
  ]) {
    await choose(page, name, tape);
    const got = await download(page);
    assert.match(got.href, /^blob:|\/download\/[^/]+\/[^/]+\.wav$/);
    assert.equal(got.name, name.replace(/\.[^.]*$/, "") + ".wav");
    assert.equal(got.length, 44 + 8 * tape.length);
    assert.equal(got.sha256, expectedWav(name, tape), name);
    assert.equal(await text(page, "#size"), size);
    assert.equal(await text(page, "#time"), time);
    if (tape.length < 100000) {
      const signal = await signalDownload(page);
      assert.equal(signal.name, name.replace(/\.[^.]*$/, "") + "-48k.wav");
      assert.equal(signal.sha256, expectedSignalWav(name, tape), `${name} at 48 kHz`);
    }
  }
  await page.close();
});

test("opened from disk: the single-file page converts, and index.html leads to it", async () => {
  for (const file of ["bitpulse.html", "index.html"]) {
    const page = await openPage({ url: pathToFileURL(resolve(options.web, file)).href });
    await page.waitForURL(/bitpulse\.html$/);
    const tape = pseudoRandom(3000, 6);
    await choose(page, "disk.bin", tape);
    assert.equal((await download(page)).sha256, expectedWav("disk.bin", tape));
    assert.equal((await signalDownload(page)).sha256, expectedSignalWav("disk.bin", tape));
    await page.close();
  }
});

test("installable: the manifest, its icons, the service worker", async () => {
  const page = await openPage();
  await page.evaluate(() => navigator.serviceWorker.ready);
  await page.reload(); // now under the service worker
  const cdp = await page.context().newCDPSession(page);
  const manifest = await cdp.send("Page.getAppManifest");
  assert.deepEqual(manifest.errors, []);
  const data = JSON.parse(manifest.data);
  assert.equal(data.theme_color, "#1c5596");
  assert.equal(data.display, "standalone");
  const pngs = data.icons.filter((icon) => icon.type === "image/png");
  assert.ok(pngs.some((icon) => icon.sizes === "192x192") && pngs.some((icon) => icon.sizes === "512x512"));
  for (const icon of [...pngs, { src: "icon-180.png", sizes: "180x180" }]) {
    const bytes = Buffer.from(await page.evaluate(async (src) =>
      Array.from(new Uint8Array(await (await fetch(src)).arrayBuffer())), icon.src));
    assert.equal(bytes.subarray(1, 4).toString(), "PNG", icon.src);
    assert.equal(`${bytes.readUInt32BE(16)}x${bytes.readUInt32BE(20)}`, icon.sizes, icon.src);
  }
  // A test's browser context is a private window, where nothing installs.
  const { installabilityErrors } = await cdp.send("Page.getInstallabilityErrors");
  assert.deepEqual(installabilityErrors.filter((e) => e.errorId !== "in-incognito"), []);
  await page.close();
});

test("after a first visit, it reloads, converts and plays with no network", async () => {
  const own = await serve(options.web);
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on("pageerror", (error) => assert.fail(`page error: ${error.message}`));
  await page.goto(own.origin + "/");
  await page.evaluate(() => navigator.serviceWorker.ready);
  own.closeAllConnections();
  await new Promise((done) => own.close(done));
  await context.setOffline(true);
  await page.reload();
  const tape = pseudoRandom(700, 8);
  await choose(page, "offline.bin", tape);
  assert.equal((await download(page)).sha256, expectedWav("offline.bin", tape));
  await page.click("#play");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Finished",
                             null, { timeout: 15000 });
  await context.close();
});

// The resident memory of every process of the browser, in bytes.
async function browserMemory(cdp) {
  const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
  let total = 0;
  for (const { id } of processInfo) {
    try {
      total += 1024 * Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${id}/status`, "utf8"))[1]);
    } catch {
      // Ended meanwhile.
    }
  }
  return total;
}

async function sha256File(path) {
  const hash = createHash("sha256");
  for await (const chunk of createReadStream(path)) {
    hash.update(chunk);
  }
  return hash.digest("hex");
}

test("a 48 kHz file over 2 GiB streams to disk through the service worker, in flat memory",
     async (t) => {
  if (!options["bitpulse-play"] || !existsSync("/proc/self/status")) {
    t.skip("needs --bitpulse-play and /proc");
    return;
  }
  const tape = pseudoRandom(14 * 1024 * 1024, 29);
  const page = await openPage();
  await page.evaluate(() => navigator.serviceWorker.ready);
  await page.reload();
  assert.ok(await page.evaluate(() => Boolean(navigator.serviceWorker.controller)));
  await choose(page, "large.bin", tape);
  const size = 44 + 2 * (48000 + 80 * tape.length);
  assert.match(await text(page, "#signal-note"), /^2\.2 GiB \(/);
  const cdp = await browser.newBrowserCDPSession();
  const before = await browserMemory(cdp);
  let most = before;
  const sampler = setInterval(async () => (most = Math.max(most, await browserMemory(cdp))), 200);
  const downloaded = page.waitForEvent("download");
  await page.click("#signal-download");
  const path = join(folder, "large-48k.wav");
  await (await downloaded).saveAs(path);
  clearInterval(sampler);
  assert.equal(statSync(path).size, size);
  writeFileSync(join(folder, "large.bin"), tape);
  execFileSync(options["bitpulse-play"], [join(folder, "large.bin"), join(folder, "large.wav")]);
  assert.equal(await sha256File(path), await sha256File(join(folder, "large.wav")));
  rmSync(join(folder, "large.wav"));
  t.diagnostic(`the browser grew by ${((most - before) / 2 ** 20).toFixed(0)} MiB`);
  assert.ok(most - before < 512 * 1024 * 1024,
            `the browser grew by ${((most - before) / 2 ** 20).toFixed(0)} MiB`);
  rmSync(path);
  // The bitpulse file too, through the service worker.
  const wav = await download(page);
  assert.match(wav.href, /\/download\/[^/]+\/large\.wav$/);
  assert.equal(wav.sha256, expectedWav("large.bin", tape));
  await cdp.detach();
  await page.close();
});

test("opened from disk, a 48 kHz file over 2 GiB is refused in words before any work", async () => {
  const path = join(folder, "large-disk.bin");
  writeFileSync(path, pseudoRandom(14 * 1024 * 1024, 30));
  const page = await openPage({ url: pathToFileURL(resolve(options.web, "bitpulse.html")).href });
  await page.setInputFiles("#tape", path);
  await shown(page, "large-disk.bin");
  assert.match(await text(page, "#signal-note"),
               /^not offered here: at 2\.2 GiB .* over the 2 GiB this browser can make without/);
  assert.equal(await page.isHidden("#signal-download"), true);
  await page.close();
});

// Drops files ([name, bytes] each) on the element of the selector.
const drop = (page, selector, files) => page.evaluate(([s, list]) => {
  const transfer = new DataTransfer();
  for (const [name, bytes] of list) {
    transfer.items.add(new File([new Uint8Array(bytes)], name));
  }
  document.querySelector(s).dispatchEvent(
    new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }));
}, [selector, files]);

test("each section takes what is dropped on it; of several files, the first, said", async () => {
  const page = await openPage();
  const tape = pseudoRandom(1000, 5);
  await drop(page, "#drop", [["dropped.bin", Array.from(tape)]]);
  await shown(page, "dropped.bin");
  assert.equal((await download(page)).sha256, expectedWav("dropped.bin", tape));
  assert.equal(await page.isHidden("#message"), true);
  await drop(page, "#play-heading", [["first.bin", [1, 2]], ["second.bin", [3]], ["third.bin", [4]]]);
  await shown(page, "first.bin");
  assert.match(await text(page, "#message-text"), /^3 files were dropped; .*: first\.bin\.$/);
  // A recording dropped on the reading section is read there, not played.
  const recording = native(folder, "heard.bin", pseudoRandom(200, 24));
  await drop(page, "#read", [["heard.wav", Array.from(recording)]]);
  await page.waitForSelector("#read-result:not([hidden])");
  assert.equal(await text(page, "#tape-download"), "Download heard.bin");
  assert.equal(await text(page, "#name"), "first.bin");
  // Dropped elsewhere, nothing is taken.
  await drop(page, "body", [["lost.bin", [5]]]);
  await page.waitForTimeout(300);
  assert.equal(await text(page, "#name"), "first.bin");
  await page.close();
});

test("a recording given as a tape image is offered for reading, or played if asked", async () => {
  const page = await openPage();
  const tape = pseudoRandom(300, 25);
  const recording = native(folder, "given.bin", tape);
  await page.setInputFiles("#tape", { name: "given.wav", mimeType: "audio/wav", buffer: recording });
  await page.waitForSelector("#yes:not([hidden])");
  assert.equal(await text(page, "#message-text"), "This is a recording: read it? (given.wav)");
  assert.equal(await page.evaluate(() => document.activeElement.id), "yes");
  assert.equal(await page.isHidden("#result"), true);
  await page.click("#yes");
  await page.waitForSelector("#read-result:not([hidden])");
  assert.equal((await download(page, "#tape-download")).sha256, sha256(tape));
  await page.setInputFiles("#tape", { name: "given.wav", mimeType: "audio/wav", buffer: recording });
  await page.click("#no");
  await shown(page, "given.wav");
  assert.equal((await download(page)).sha256, expectedWav("given.wav", recording));
  await page.close();
});

test("a tape image over the page's limit is refused with a message", async () => {
  const big = join(folder, "big.bin");
  writeFileSync(big, "");
  truncateSync(big, 64 * 1024 * 1024 + 1);
  const page = await openPage();
  await page.setInputFiles("#tape", big);
  await page.waitForSelector("#message:not([hidden])");
  assert.match(await text(page, "#message"), /^Tape image too large: big\.bin/);
  assert.equal(await page.isHidden("#result"), true);
  await page.close();
});

test("a module that failed to load is said, and Retry loads it", async () => {
  const page = await browser.newPage();
  let refuse = true;
  await page.route("**/bitpulse.wasm", (route) => (refuse
    ? route.fulfill({ status: 404, body: "" }) : route.continue()));
  await page.goto(server.origin + "/");
  await page.waitForSelector("#message:not([hidden])");
  assert.match(await text(page, "#message-text"), /^The converter could not be loaded \(.*404/);
  await page.setInputFiles("#tape", { name: "later.bin", mimeType: "application/octet-stream",
                                      buffer: Buffer.from([1, 2, 3]) });
  await page.waitForTimeout(300);
  assert.match(await text(page, "#message-text"), /^The converter could not be loaded/);
  refuse = false;
  await page.click("#retry");
  await shown(page, "later.bin");
  assert.equal(await page.isHidden("#message"), true);
  await page.close();
});

test("a file chosen while a large one is read wins", async () => {
  const large = join(folder, "large.bin");
  writeFileSync(large, "");
  truncateSync(large, 60 * 1024 * 1024);
  const page = await openPage();
  await page.setInputFiles("#tape", large);
  const small = pseudoRandom(7 * 1024, 12);
  await choose(page, "small.bin", small);
  await page.waitForTimeout(3000); // the large one would be done by now
  assert.equal(await text(page, "#name"), "small.bin");
  assert.equal((await download(page)).sha256, expectedWav("small.bin", small));
  await page.close();
});

test("no long task while a 16 MiB tape image converts; its progress is shown", async () => {
  const path = join(folder, "sixteen.bin");
  writeFileSync(path, pseudoRandom(16 * 1024 * 1024, 13));
  // Without a service worker the page makes the WAV file itself, which is
  // the work whose progress it shows (a service worker writes it only when
  // it is downloaded).
  const page = await openPage({
    serviceWorkers: "block",
    init: () => {
      window.longTasks = [];
      new PerformanceObserver((list) => window.longTasks.push(...list.getEntries()))
        .observe({ type: "longtask" });
    },
  });
  await page.evaluate(() => {
    window.percents = [];
    new MutationObserver(() => document.getElementById("working").hidden ||
      window.percents.push(document.getElementById("percent").textContent))
      .observe(document.getElementById("working"), { attributes: true, subtree: true, childList: true });
  });
  // A fast machine converts 16 MiB in a quarter of a second, before the
  // progress bar has had a moment to show: the page is slowed as a phone is.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Emulation.setCPUThrottlingRate", { rate: 8 });
  const start = await page.evaluate(() => performance.now());
  await page.setInputFiles("#tape", path);
  await shown(page, "sixteen.bin");
  const percents = await page.evaluate(() => window.percents);
  assert.ok(percents.length > 2 && percents.every((p) => /^\d+%$/.test(p)), String(percents));
  // A conversion on the page's thread would be one task as long as the whole
  // conversion. Off it, the page's own tasks are short; how short depends on
  // the machine (a busy two-core one stretches every task), so what is held
  // is that they take under half the time, not a number of milliseconds.
  const { long, elapsed } = await page.evaluate((t) => ({
    long: window.longTasks.filter((task) => task.startTime >= t).map((task) => task.duration),
    elapsed: performance.now() - t,
  }), start);
  const busy = long.reduce((sum, duration) => sum + duration, 0);
  assert.ok(busy < elapsed / 2, `long tasks of ${long.join(", ")} ms in ${elapsed.toFixed(0)} ms`);
  await page.close();
});

test("one player: a double-click on Play, with a slow audio start, plays once", async () => {
  const page = await openPage({
    init: () => {
      window.nodes = 0;
      const Node = window.AudioWorkletNode;
      window.AudioWorkletNode = class extends Node {
        constructor(...args) {
          super(...args);
          ++window.nodes;
        }
      };
      const resume = AudioContext.prototype.resume;
      AudioContext.prototype.resume = function slowResume() {
        return new Promise((done) => setTimeout(done, 50)).then(() => resume.call(this));
      };
    },
  });
  await choose(page, "twice.bin", pseudoRandom(3000, 14));
  await page.dblclick("#play");
  await page.waitForFunction(() => /^0:0[1-9] /.test(document.getElementById("time").textContent),
                             null, { timeout: 15000 });
  await page.click("#stop");
  assert.equal(await text(page, "#time"), "0:00 / 0:06");
  await page.click("#play");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Playing");
  assert.equal(await page.evaluate(() => window.nodes), 1);
  await page.close();
});

test("an audio output that cannot start is said, and the message goes once it plays", async () => {
  const page = await openPage({
    init: () => {
      const resume = AudioContext.prototype.resume;
      window.refuse = true;
      AudioContext.prototype.resume = function refusingResume() {
        return window.refuse ? Promise.reject(new DOMException("no device", "NotAllowedError"))
          : resume.call(this);
      };
    },
  });
  await choose(page, "quiet.bin", pseudoRandom(3000, 17));
  await page.click("#play");
  await page.waitForSelector("#message:not([hidden])");
  assert.equal(await text(page, "#message-text"), "No audio output could be started (no device).");
  assert.equal(await page.isEnabled("#play"), true);
  await page.evaluate(() => (window.refuse = false));
  await page.click("#play");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Playing");
  await page.waitForSelector("#message", { state: "hidden" });
  await page.close();
});

test("Pause holds the time, Play goes on from it, Stop returns to 0:00, by keyboard", async () => {
  const page = await openPage();
  await choose(page, "ten.bin", pseudoRandom(6000, 3));
  await page.waitForSelector("#output-row:not([hidden])");
  // Play takes the focus once the tape image is ready.
  assert.equal(await page.evaluate(() => document.activeElement.id), "play");
  const time = () => text(page, "#time");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => /^0:0[2-9] \/ 0:11$/.test(
    document.getElementById("time").textContent), null, { timeout: 15000 });
  assert.equal(await text(page, "#play"), "Pause");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Paused");
  await page.waitForTimeout(300); // the last position comes from the audio thread
  const paused = await time();
  await page.waitForTimeout(1000);
  assert.equal(await time(), paused);
  assert.equal(await page.getAttribute("#progress", "aria-valuetext"), paused.replace(" / ", " of "));
  assert.equal(await text(page, "#play"), "Play");
  assert.equal(await page.evaluate(() => document.activeElement.id), "play");
  await page.keyboard.press("Enter");
  await page.waitForFunction((p) => document.getElementById("time").textContent !== p, paused);
  assert.ok((await time()) > paused);
  await page.click("#stop");
  assert.equal(await time(), "0:00 / 0:11");
  assert.equal(await page.isDisabled("#stop"), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "play");
  await page.close();
});

test("Play first: on a phone and on a desktop, in the first screen, under the choice", async () => {
  for (const [width, phone] of [[390, true], [1280, false]]) {
    const page = await openPage({ width, phone });
    await page.setViewportSize({ width, height: phone ? 844 : 900 });
    await choose(page, "first-screen.bin", pseudoRandom(2000, 31));
    const box = (selector) => page.locator(selector).boundingBox();
    const [choice, play, bar, details] = await Promise.all(
      ["#drop", "#play", "#progress", "#result"].map(box));
    assert.ok(choice.y < play.y && play.y < bar.y && bar.y < details.y, `${width}`);
    assert.ok(bar.y + bar.height <= (phone ? 844 : 900), `${width}: the progress bar is in view`);
    assert.ok(play.height >= 48, `${width}: Play is large`);
    assert.equal(await page.evaluate(() => document.activeElement.id), "play");
    await page.close();
  }
});

test("the progress bar seeks, before playing and while playing", async () => {
  const page = await openPage();
  await choose(page, "seek.bin", pseudoRandom(6000, 27));
  await page.focus("#progress");
  for (let i = 0; i < 7; ++i) {
    await page.keyboard.press("ArrowRight");
  }
  assert.equal(await text(page, "#time"), "0:07 / 0:11");
  await page.click("#play");
  await page.waitForFunction(() => document.getElementById("time").textContent === "0:08 / 0:11",
                             null, { timeout: 15000 });
  await page.focus("#progress");
  await page.keyboard.press("Home");
  await page.waitForFunction(() => /^0:0[01] \/ 0:11$/.test(document.getElementById("time").textContent));
  assert.equal(await page.evaluate(() => document.getElementById("status").textContent), "Playing");
  await page.keyboard.press("End");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Finished",
                             null, { timeout: 5000 });
  await page.close();
});
test("another tape image chosen while one plays: stopped, ready, and it plays", async () => {
  const page = await openPage();
  await choose(page, "first.bin", pseudoRandom(6000, 21));
  await page.click("#play");
  await page.waitForFunction(() => navigator.mediaSession.playbackState === "playing");
  await choose(page, "second.bin", pseudoRandom(3000, 22));
  assert.deepEqual(await page.evaluate(() => ({
    status: document.getElementById("status").textContent,
    buttons: ["play", "stop"].map((id) => document.getElementById(id).disabled),
    session: navigator.mediaSession.playbackState,
    title: navigator.mediaSession.metadata?.title,
  })), { status: "Ready", buttons: [false, true], session: "none", title: "second.bin" });
  await page.click("#play");
  await page.waitForFunction(() => /^0:0[1-9] \/ 0:06$/.test(document.getElementById("time").textContent),
                             null, { timeout: 15000 });
  assert.equal(await page.evaluate(() => navigator.mediaSession.playbackState), "playing");
  await page.click("#play");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Paused");
  await page.close();
});

test("served over plain HTTP to another machine: it plays through a media element", async () => {
  const page = await openPage({ origin: lanOrigin() });
  assert.equal(await page.evaluate(() => window.isSecureContext), false);
  assert.match(await page.innerText("#insecure"),
               /recording needs HTTPS or localhost, and bitpulse\.html works from disk\.$/);
  const tape = pseudoRandom(30, 23);
  await choose(page, "lan.bin", tape);
  await page.click("#play");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Finished",
                             null, { timeout: 15000 });
  assert.equal(await text(page, "#time"), "0:01 / 0:01");
  const downloaded = page.waitForEvent("download");
  await page.click("#signal-download");
  const file = readFileSync(await (await downloaded).path());
  assert.equal(sha256(file), expectedSignalWav("lan.bin", tape));
  if (options["bitpulse-play"]) {
    // Another volume: the media player's file is made again, and so is the download.
    await page.fill("#volume", "80");
    await page.setChecked("#play-invert", true);
    await page.click("#play");
    await page.waitForFunction(() => document.getElementById("status").textContent === "Finished",
                               null, { timeout: 15000 });
    const again = page.waitForEvent("download");
    await page.click("#signal-download");
    assert.equal(sha256(readFileSync(await (await again).path())),
                 sha256(native(folder, "lan.bin", tape, options["bitpulse-play"],
                               ["--volume", "80", "--invert"])));
  }
  await page.click("#record");
  assert.equal(await text(page, "#read-message"),
               "Recording needs HTTPS or localhost; bitpulse.html works from disk.");
  await page.close();
});

test("at the end: Finished, and the keyboard stays on the buttons", async () => {
  const page = await openPage();
  await choose(page, "short.bin", pseudoRandom(30, 15));
  await page.focus("#play");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Finished",
                             null, { timeout: 15000 });
  assert.equal(await page.evaluate(() => document.activeElement.id), "play");
  assert.equal(await text(page, "#time"), "0:01 / 0:01");
  await page.close();
});

test("what is played is the 48 kHz signal, frame for frame, paused and played on", async () => {
  const tape = pseudoRandom(700, 4);
  const signal = Float32Array.from(signalModel(tape), (v) => v / 32768);
  const [pause, resume] = [30037, 50005]; // context frames, inside render quanta
  const length = signal.length + (resume - pause) + 1000;
  const expected = new Float32Array(length);
  expected.set(signal.subarray(0, pause));
  expected.set(signal.subarray(pause), resume);
  const page = await openPage();
  const got = await page.evaluate(async ({ tapeBytes, frames, at }) => {
    const { Player } = await import("./player.js");
    const { wasmBytes, workletUrl } = await import("./parts.js");
    const context = new OfflineAudioContext(1, frames, 48000);
    const player = new Player(context, workletUrl, wasmBytes(), new Blob([new Uint8Array(tapeBytes)]));
    await player.ready;
    await player.play(undefined, 0);
    await player.pause(at[0]);
    await player.play(undefined, at[1]);
    await player.settled();
    const played = (await context.startRendering()).getChannelData(0);
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", played));
    return { digest: [...digest].map((b) => b.toString(16).padStart(2, "0")).join(""),
             frames: played.length, start: Array.from(played.slice(24000, 24020)) };
  }, { tapeBytes: Array.from(tape), frames: length, at: [pause, resume] });
  assert.equal(got.frames, length);
  assert.deepEqual(got.start, Array.from(expected.slice(24000, 24020)));
  assert.equal(got.digest, sha256(Buffer.from(expected.buffer)));
  await page.close();
});

test("volume and upside down: live, in the 48 kHz file as bitpulse-play writes it, kept", async (t) => {
  if (!options["bitpulse-play"]) {
    t.skip("needs --bitpulse-play");
    return;
  }
  const tape = pseudoRandom(500, 28);
  const page = await openPage();
  await choose(page, "levels.bin", tape);
  for (const [volume, invert] of [[57, true], [133, false], [1, true]]) {
    await page.fill("#volume", String(volume));
    await page.setChecked("#play-invert", invert);
    assert.equal(await text(page, "#volume-words"), `${volume}%`);
    const got = await signalDownload(page);
    const args = ["--volume", String(volume), ...(invert ? ["--invert"] : [])];
    assert.equal(got.sha256, sha256(native(folder, "levels.bin", tape, options["bitpulse-play"], args)),
                 args.join(" "));
  }
  // What is played takes the levels at once, from the audio thread's next frame.
  const played = await page.evaluate(async (bytes) => {
    const { Player } = await import("./player.js");
    const { wasmBytes, workletUrl } = await import("./parts.js");
    const context = new OfflineAudioContext(1, 24000 + 2048, 48000);
    const player = new Player(context, workletUrl, wasmBytes(), new Blob([new Uint8Array(bytes)]));
    player.setVolume(57, true);
    await player.play(undefined, 0);
    await player.settled();
    return Array.from((await context.startRendering()).getChannelData(0).slice(24000, 24080));
  }, Array.from(tape));
  const level = Math.round(24576 * 0.57) / 32768;
  assert.deepEqual(played, Array.from(signalModel(tape.subarray(0, 1)).slice(24000, 24080),
                                      (v) => Math.fround(v > 0 ? -level : level)));
  await page.reload();
  assert.equal(await page.inputValue("#volume"), "1");
  assert.equal(await page.isChecked("#play-invert"), true);
  await page.close();
});

test("the picture is sharp at the screen's density, labelled, and fits at phone width", async () => {
  const hello = readFileSync(new URL("../../examples/hello.bin", import.meta.url));
  const first = Array.from(hello.subarray(0, 4), (b) => b.toString(2).padStart(8, "0")).join(" ");
  for (const scale of [2, 1]) {
    const page = await openPage({ width: 390, scale, phone: true });
    await choose(page, "hello.bin", hello);
    const canvas = await page.evaluate(() => {
      const c = document.getElementById("signal");
      return { width: c.width, css: c.clientWidth, role: c.getAttribute("role"),
               label: c.getAttribute("aria-label") };
    });
    assert.equal(canvas.width, scale * canvas.css);
    assert.equal(canvas.role, "img");
    assert.equal(canvas.label, `The start of the signal, bit by bit: ${first}`);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390));
    assert.equal(await page.isVisible(".where-drop"), false, "a phone has nothing to drop");
    if (options.out && scale === 1) {
      // All of it in the viewport: a full-page shot would drop the phone's media features.
      const height = await page.evaluate(() => document.documentElement.scrollHeight);
      await page.setViewportSize({ width: 390, height });
      await page.screenshot({ path: join(options.out, "web-screenshot.png") });
    }
    await page.close();
  }
});

test("every control shows a focus ring under the keyboard, a hidden file input's on its label",
     async () => {
  const page = await openPage();
  await choose(page, "ring.bin", pseudoRandom(100, 26));
  const seen = new Set();
  for (let i = 0; i < 40; ++i) {
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => {
      const focused = document.activeElement;
      const shown = focused.classList.contains("visually-hidden")
        ? document.querySelector(`label[for="${focused.id}"]`) : focused;
      const style = getComputedStyle(shown);
      return { id: focused.id || focused.tagName, style: style.outlineStyle,
               width: parseFloat(style.outlineWidth) };
    });
    if (ring.id === "BODY") {
      continue; // past the end, back to the start
    }
    if (seen.has(ring.id)) {
      break; // round the page once
    }
    seen.add(ring.id);
    assert.ok(ring.style !== "none" && ring.width >= 2, `${ring.id}: ${ring.style} ${ring.width}`);
  }
  for (const id of ["tape", "play", "download", "recording", "record", "invert"]) {
    assert.ok(seen.has(id), `${id} is reached: ${[...seen]}`);
  }
  await page.close();
});

test("axe-core finds nothing to fault, in light and in dark mode, in each state", async () => {
  const check = async (page, state) => {
    await page.addScriptTag({ content: axeSource });
    const violations = await page.evaluate(async () => (await window.axe.run()).violations
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`));
    assert.deepEqual(violations, [], state);
  };
  for (const colorScheme of ["light", "dark"]) {
    const page = await openPage({ width: 390 });
    await page.emulateMedia({ colorScheme });
    await check(page, `${colorScheme}, nothing chosen`);
    await choose(page, "hello.bin", pseudoRandom(100, 16));
    // A message beside the result: several files dropped.
    await drop(page, "#drop", [["a.bin", [1]], ["b.bin", [2]]]);
    await shown(page, "a.bin");
    await page.click("#play");
    await page.waitForFunction(() => document.getElementById("status").textContent !== "Ready");
    await check(page, `${colorScheme}, playing, with a message`);
    // A recording offered for reading.
    await page.setInputFiles("#tape", { name: "heard.wav", mimeType: "audio/wav",
                                        buffer: native(folder, "axe.bin", pseudoRandom(50, 17)) });
    await page.waitForSelector("#yes:not([hidden])");
    await check(page, `${colorScheme}, a recording offered`);
    await page.close();
    const lan = await openPage({ width: 390, origin: lanOrigin() });
    await lan.emulateMedia({ colorScheme });
    await check(lan, `${colorScheme}, over plain HTTP`);
    await lan.close();
  }
});

test("nothing is requested from any other host", () => {
  assert.ok(requests.length > 0);
  for (const url of requests) {
    assert.ok(url.startsWith(server.origin + "/") || url.startsWith(lanOrigin() + "/") ||
              url.startsWith("blob:"), url);
  }
});
