#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes bitpulse.html: the page in one file, for opening from disk by a
double-click, where a browser loads no module script, worker or wasm file.
It is made from the page's own files in FOLDER, not kept as a copy:

- the style sheet goes into a <style> element, the icon into a data URL;
- parts.js is replaced by a few lines that carry the module (base64), the
  workers (converter.js and worker.js; containers.js, reading.js and
  read_worker.js; each run as a classic worker from a blob URL) and the
  worklets (worklet.js, capture.js, from data URLs);
- parts.js, player.js, read.js and app.js become one inline module script;
- what only a served page can use (the manifest, the move to this file from
  disk) is left out.

The page's modules keep to the form this needs: imports of the page's own
files on one line each, exports only as "export function/class/const".

    single_page.py FOLDER
"""
import base64
import json
import re
import sys
from pathlib import Path

IMPORT = re.compile(r'^import \{[^}]*\} from "\./[\w-]+\.js";\n', re.M)
EXPORT = re.compile(r"^export (?=(async )?function |class |const |let )", re.M)


def inline(code, name):
    """A module's code without its imports and exports."""
    code = EXPORT.sub("", IMPORT.sub("", code))
    for left in (r"^import\b", r"^export\b", r"import\.meta"):
        if re.search(left, code, re.M):
            sys.exit(f"single_page.py: {name} has an import or export this script cannot inline")
    return code


def literal(text):
    """text as a JavaScript string literal that cannot end a <script>."""
    return json.dumps(text).replace("<", "\\u003c")


def main():
    folder = Path(sys.argv[1])
    read = lambda name: (folder / name).read_text()
    wasm = base64.b64encode((folder / "bitpulse.wasm").read_bytes()).decode()
    worker = inline(read("converter.js"), "converter.js") + inline(read("worker.js"), "worker.js")
    reader = "".join(inline(read(name), name)
                     for name in ("containers.js", "reading.js", "read_worker.js"))
    parts = f"""// The page's parts, carried inline (single_page.py, in place of parts.js).
const wasmCode = "{wasm}";
const workerCode = {literal(worker)};
const readerCode = {literal(reader)};
async function wasmBytes() {{
  return Uint8Array.from(atob(wasmCode), (c) => c.charCodeAt(0)).buffer;
}}
const workerUrls = {{}};
function started(name, code) {{
  workerUrls[name] ??= URL.createObjectURL(new Blob([code], {{ type: "text/javascript" }}));
  return new Worker(workerUrls[name]);
}}
const startWorker = () => started("worker", workerCode);
const startReader = () => started("reader", readerCode);
const workletUrl = "data:text/javascript;charset=utf-8," + encodeURIComponent({literal(read("worklet.js"))});
const captureUrl = "data:text/javascript;charset=utf-8," + encodeURIComponent({literal(read("capture.js"))});
const installable = false;
"""
    script = parts + "".join(inline(read(name), name) for name in ("player.js", "read.js", "app.js"))
    icon = base64.b64encode((folder / "icon.svg").read_bytes()).decode()

    page = read("index.html")
    edits = [
        (r'  <link rel="(manifest|apple-touch-icon)"[^>]*>\n', ""),
        (r"  <!-- Opened from disk.*-->\n  <script id=\"from-disk\">.*</script>\n", ""),
        (r'href="icon\.svg"', f'href="data:image/svg+xml;base64,{icon}"'),
        (r'src="icon\.svg"', f'src="data:image/svg+xml;base64,{icon}"'),
        (r'<link rel="stylesheet" href="style.css">',
         "<style>\n" + read("style.css") + "</style>"),
        (r'<script type="module" src="app.js"></script>',
         '<script type="module">\n' + script.replace("</", "<\\/") + "</script>"),
    ]
    for pattern, replacement in edits:
        page, count = re.subn(pattern, lambda _: replacement, page)
        if count == 0:
            sys.exit(f"single_page.py: index.html has no {pattern}")
    (folder / "bitpulse.html").write_text(page)


if __name__ == "__main__":
    main()
