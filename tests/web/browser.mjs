// SPDX-License-Identifier: MIT
// Shared by the browser tests: Debian's chromium (or $CHROMIUM), driven by
// playwright-core, axe-core, and a static server for the page's folder on
// 127.0.0.1. A test that imports this skips where any of them is missing.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { skip } from "./common.mjs";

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

export const executablePath = findChromium();
if (!executablePath) {
  skip("needs chromium (Debian's chromium package) on the PATH or in $CHROMIUM");
}
let chromium;
let axeSource;
try {
  ({ chromium } = await import("playwright-core"));
  axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
} catch {
  skip("needs playwright-core and axe-core: run npm ci in tests/web");
}
export { axeSource, chromium };

const types = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css",
  ".wasm": "application/wasm", ".png": "image/png", ".svg": "image/svg+xml",
  ".webmanifest": "application/manifest+json",
};

// A static file server for the page's folder, on 127.0.0.1.
export function serve(folder) {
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
  return new Promise((done) => server.listen(0, "127.0.0.1", () => {
    server.origin = `http://127.0.0.1:${server.address().port}`;
    done(server);
  }));
}
