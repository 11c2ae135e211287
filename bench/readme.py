#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the figures of bench/results.md into README.md's Speed section.

    python3 bench/readme.py [--check]

The paragraph between the README's "speed" markers is made from the
results table that bench/run.py wrote, so that the README states the
figures of the same release. With --check, nothing is written: the exit
status is 1 when the README's paragraph is not the one the results give.
"""

import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "results.md")
README = os.path.join(HERE, "..", "README.md")
BEGIN = "<!-- speed: written by bench/readme.py from bench/results.md -->\n"
END = "<!-- end of speed -->\n"


def figures(results):
    """{measure: (first figures, second figures)} and the heading's facts."""
    heading = re.search(r"Tape image of [\d.]+ MiB \((\d+) bytes\), .*; (\d+) cores; ([\d-]+)\.",
                        results)
    rows = {}
    for line in results.splitlines():
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if len(cells) == 5:
            values = [float(x) for x in re.findall(r"[\d.]+(?= (?:s|ms|KiB|ns))", cells[1])]
            ratio = re.match(r"[\d.]+", cells[2])
            rows[cells[0]] = values + [float(ratio.group(0)) if ratio else None]
    return int(heading.group(1)), int(heading.group(2)), heading.group(3), rows


def paragraph(results):
    tape_bytes, cores, date, rows = figures(results)

    def row(prefix):
        return next(values for name, values in rows.items() if name.startswith(prefix))

    # Times in seconds (ms for the tiny image), then the median ratio.
    file_bp, file_dd, file_ratio = row("to a file, against dd")
    null_bp, null_bw, _ = row("to /dev/null, against byte-at-a-time")
    tiny_bp, tiny_dd, _ = row("48 KiB tape image")
    peak = max(values[0] for name, values in rows.items()
               if name.startswith("peak RSS") and "bitpulse-" not in name)
    _, decode_audio, decode_ratio = row("bitpulse-decode, ")
    decode_kib = row("peak RSS, bitpulse-decode")[0]
    gigabytes = (44 + 8 * tape_bytes) / file_bp / 1e9
    mebibytes = int(-(-peak // 1024))
    return (
        "On the machine they were last taken on ({cores} cores, {date}), bitpulse wrote a\n"
        "WAV file into the page cache at {gb:.1f} GB per second, in {file:.2f} times the\n"
        "time `dd` took to write as many zeros there; it converted {floor:.0f} times\n"
        "faster than a plain C converter that goes a byte at a time through `getc`\n"
        "and `fputc`, and stayed under {mib} MiB of memory whatever the size. A\n"
        "typical 48 KiB tape image converted in {tiny:.2f} ms, {than} the {dd:.2f} ms that\n"
        "`dd` took to copy the finished WAV file.\n"
    ).format(cores=cores, date=date, gb=gigabytes, file=file_ratio,
             floor=null_bw / null_bp, mib=mebibytes, tiny=tiny_bp,
             than="less than" if tiny_bp < tiny_dd else "more than", dd=tiny_dd) + (
        "`bitpulse-play` wrote the 48 kHz WAV file of a 1 MiB tape image in {play:.2f}\n"
        "times the time `dd` took to write as many bytes, and `bitpulse-decode` read\n"
        "a {minutes:.0f}-minute recording at 44.1 kHz {decode:.0f} times faster than real time,\n"
        "in {decode_mib} MiB of memory.\n"
    ).format(play=row("bitpulse-play, 1 MiB")[2], minutes=decode_audio / 60,
             decode=decode_ratio, decode_mib=int(-(-decode_kib // 1024)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true", help="only check that the README is current")
    options = parser.parse_args()
    with open(RESULTS, encoding="utf-8") as f:
        text = paragraph(f.read())
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    start = readme.index(BEGIN) + len(BEGIN)
    end = readme.index(END, start)
    current = readme[:start] + text + readme[end:]
    if options.check:
        if current != readme:
            print("README.md's speed figures are not those of bench/results.md: "
                  "run python3 bench/readme.py", file=sys.stderr)
            return 1
        return 0
    with open(README, "w", encoding="utf-8") as f:
        f.write(current)
    return 0


if __name__ == "__main__":
    sys.exit(main())
