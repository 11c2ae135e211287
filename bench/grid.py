#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Every digital copy of a few tapes: bitpulse's 4800 Hz WAV file and
bitpulse-play's 48 kHz file, each copied by sox (its default resampler,
rate -v and rate -q) and by ffmpeg's default resampler to every rate from
8000 to 384000 Hz, read back; prints every copy that is not read exactly.

    /usr/bin/python3 bench/grid.py --build build [--jobs J]

Not a test: a list to look at.
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile
from multiprocessing import Pool

HERE = os.path.dirname(os.path.abspath(__file__))

RATES = [8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000, 384000]
TOOLS = ["sox", "sox -v", "sox -q", "ffmpeg"]
SOURCES = {"4800": "bitpulse", "play": "bitpulse-play"}


def tapes():
    """The tapes by name: random, text, 0x55 only, long runs, the example,
    one to three bytes."""
    r = random.Random("grid")
    with open(os.path.join(HERE, "..", "examples", "hello.bin"), "rb") as f:
        hello = f.read()
    text = (b"The quick brown fox jumps over the lazy dog; 0123456789.\n" * 20)[:1000]
    return {
        "random": bytes(r.getrandbits(8) for _ in range(1500)),
        "text": text,
        "55": b"\x55" * 300,
        "00ff": b"\x00\xff" * 200,
        "hello": hello,
        "1": bytes([r.getrandbits(8)]),
        "2": bytes(r.getrandbits(8) for _ in range(2)),
        "3": bytes(r.getrandbits(8) for _ in range(3)),
        "3f1643": b"\x3f\x16\x43",
    }


def copy_command(tool, source, rate, copy):
    if tool == "ffmpeg":
        return ["ffmpeg", "-loglevel", "error", "-y", "-i", source, "-ar", str(rate),
                "-c:a", "pcm_s16le", copy]
    options = {"sox": [], "sox -v": ["-v"], "sox -q": ["-q"]}[tool]
    return ["sox", "-R", "-V1", source, "-b", "16", copy, "rate"] + options + [str(rate)]


def run(job):
    decode, name, tape, source, tool, rate = job
    with tempfile.TemporaryDirectory(prefix="grid-") as folder:
        image = os.path.join(folder, "tape.bin")
        with open(image, "wb") as f:
            f.write(tape)
        original = os.path.join(folder, "original.wav")
        subprocess.run([os.path.join(os.path.dirname(decode), SOURCES[source]), image,
                        original], check=True, capture_output=True, stdin=subprocess.DEVNULL)
        wav = original
        if tool != "none":
            wav = os.path.join(folder, "copy.wav")
            subprocess.run(copy_command(tool, original, rate, wav), check=True,
                           capture_output=True, stdin=subprocess.DEVNULL)
        out = os.path.join(folder, "out.bin")
        done = subprocess.run([decode, wav, out], capture_output=True, timeout=120,
                              stdin=subprocess.DEVNULL)
        got = open(out, "rb").read() if os.path.exists(out) else b""
    status = done.returncode
    wrong = sum(1 for i in range(max(len(got), len(tape)))
                if i >= len(got) or i >= len(tape) or got[i] != tape[i])
    if status == 0 and wrong == 0:
        return None
    kind = "SILENT-WRONG" if status == 0 else "status %d" % status
    err = done.stderr.decode().strip().splitlines()
    return "%-7s %-5s %-7s %6s  %s, %d wrong bytes of %d | %s" % (
        name, source, tool, rate, kind, wrong, len(tape), " / ".join(err[:3])[:200])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--tape", action="append")
    parser.add_argument("--source", action="append", choices=sorted(SOURCES))
    parser.add_argument("--tool", action="append", choices=TOOLS)
    parser.add_argument("--rate", action="append", type=int)
    options = parser.parse_args()
    decode = os.path.abspath(os.path.join(options.build, "bitpulse-decode"))
    jobs = []
    for name, tape in tapes().items():
        if options.tape and name not in options.tape:
            continue
        for source in options.source or sorted(SOURCES):
            jobs.append((decode, name, tape, source, "none", 0))
            for tool in options.tool or TOOLS:
                for rate in options.rate or RATES:
                    jobs.append((decode, name, tape, source, tool, rate))
    bad = 0
    with Pool(options.jobs) as pool:
        for line in pool.imap(run, jobs):
            if line:
                bad += 1
                print(line, flush=True)
    print("%d of %d copies not read exactly" % (bad, len(jobs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
