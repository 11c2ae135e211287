#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Throughput and memory of bitpulse, measured against two references.

    python3 bench/run.py --build build [--size MiB] [--runs R] [--out FILE] [--update]

1. bitpulse converting a random tape image to a new WAV file, against dd
   writing the same number of bytes from /dev/zero to the same folder: the
   limit of the disk (through the page cache). Then replacing an existing
   WAV file, which waits for the data to reach the disk, against dd doing
   the same with conv=fdatasync.
2. bitpulse converting it to /dev/null, against bench/bytewise.c, the plain
   byte-at-a-time converter: the floor.
3. bitpulse to /dev/null at a quarter of the size and at the full size: the
   cost per byte should not grow with the size.
4. Peak resident memory (/usr/bin/time -f %M) for a 1 MiB tape image and for
   the largest one the format holds (a sparse file), to /dev/null, and for
   the random tape image to a file.
5. A tiny tape image, 48 KiB as real ones are, converted to a WAV file in a
   tmpfs folder (/dev/shm), against dd copying the finished WAV file there
   in one read and one write: the same bytes out and no work, so the ratio
   shows what start-up and the conversion add. Its runs are --tiny-runs.
6. bitpulse-play writing the 48 kHz WAV file of a 1 MiB random tape image
   (160 MiB), against dd writing as many bytes from /dev/zero to the same
   folder, and its peak resident memory doing so.
7. bitpulse-decode reading a recording at 44.1 kHz, 16-bit mono, of a
   random tape image, --decode-minutes long (a 45-minute side by default):
   how many times faster than real time, on one core, and its peak memory;
   then the same at 48 kHz, 16-bit stereo.

Each pair is run R times, alternating which command goes first; the ratios
are medians of the paired runs. A markdown table goes to --out, by default
bench-results.md in the build folder, and with --update to bench/results.md
as well, the figures of a release that bench/readme.py writes into the
README.
"""

import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time

LIMIT = 536870907  # the largest tape image
PLAY_TAPE = 1024 * 1024  # bitpulse-play's tape image
# The figures of the release, which the README quotes (bench/readme.py).
RESULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "results.md")


def play_wav_bytes(n):
    """The size of bitpulse-play's WAV file: header, two half seconds of rest, 80 frames a byte."""
    return 44 + 2 * (48000 + 80 * n)


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def paired(a, b, runs, before=None):
    """Median seconds of a and of b, and the median of the ratios a / b."""
    times_a, times_b, ratios = [], [], []
    for i in range(runs):
        order = [(a, times_a), (b, times_b)]
        if i % 2:
            order.reverse()
        for command, times in order:
            if before:
                before()
            times.append(timed(command))
        ratios.append(times_a[-1] / times_b[-1])
    return statistics.median(times_a), statistics.median(times_b), statistics.median(ratios)


def peak_kib(command):
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, check=True,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def tiny_ratio(bitpulse, folder, runs):
    """bitpulse converting a 48 KiB tape image, against dd copying its WAV."""
    if not os.path.isdir(folder) or runs < 1:
        return None
    work = tempfile.mkdtemp(prefix="bitpulse-tiny-", dir=folder)
    tape = os.path.join(work, "tape.bin")
    ref = os.path.join(work, "ref.wav")
    wav = os.path.join(work, "new.wav")
    try:
        with open(tape, "wb") as f:
            f.write(os.urandom(48 * 1024))
        subprocess.run([bitpulse, tape, ref], check=True)

        def fresh():
            if os.path.exists(wav):
                os.remove(wav)

        return paired([bitpulse, tape, wav],
                      ["dd", "if=" + ref, "of=" + wav, "bs=1M", "status=none"], runs, before=fresh)
    finally:
        for name in (tape, ref, wav):
            if os.path.exists(name):
                os.remove(name)
        os.rmdir(work)


def write_recording(path, minutes, seed=45, rate=44100, channels=1):
    """A recording at rate of a random tape image, as bitpulse-play sends
    it: half a second of rest, the bits at +-24576, half a second of rest, in
    every channel. Sixteen bits last a whole number of frames at 44.1 and
    48 kHz (147 and 160), so a pair of bytes has one pattern; each is made
    once."""
    rng = random.Random(seed)
    pairs = int(minutes * 60 * 300)
    per_pair = rate * 16 // 4800
    frame = 2 * channels
    rest = bytes(frame * rate // 2)
    data_size = 2 * len(rest) + pairs * per_pair * frame
    patterns = {}
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + data_size) + b"WAVEfmt "
                + struct.pack("<IHHIIHH", 16, 1, channels, rate, frame * rate, frame, 16)
                + b"data" + struct.pack("<I", data_size) + rest)
        chunk = []
        for _ in range(pairs):
            pair = rng.getrandbits(16)
            pattern = patterns.get(pair)
            if pattern is None:
                levels = [24576 if pair >> (15 - i * 16 // per_pair) & 1 else -24576
                          for i in range(per_pair) for _ in range(channels)]
                pattern = patterns[pair] = struct.pack("<%dh" % len(levels), *levels)
            chunk.append(pattern)
            if len(chunk) == 65536:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk) + rest)
    return pairs * 2


def decode_speed(decode, folder, minutes, runs, rate=44100, channels=1):
    """Seconds to decode the recording (median), its length in seconds, the
    peak memory in KiB, and whether the bytes came back."""
    wav = os.path.join(folder, "recording.wav")
    out = os.path.join(folder, "recording.bin")
    try:
        write_recording(wav, minutes, rate=rate, channels=channels)
        audio = (os.path.getsize(wav) - 44) / (2 * channels * rate)
        times = [timed([decode, "--quiet", wav, out]) for _ in range(max(1, runs))]
        kib = peak_kib([decode, "--quiet", wav, out])
        return statistics.median(times), audio, kib, os.path.getsize(out) == int(minutes * 60 * 600)
    finally:
        for name in (wav, out):
            if os.path.exists(name):
                os.remove(name)


def cores():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="the CMake build folder")
    parser.add_argument("--size", type=float, default=64, help="tape image size in MiB")
    parser.add_argument("--runs", type=int, default=11, help="paired runs per comparison")
    parser.add_argument("--large", type=int, default=LIMIT,
                        help="size in bytes of the large tape image for the memory figure")
    parser.add_argument("--tiny-runs", type=int, default=100,
                        help="paired runs for the tiny tape image")
    parser.add_argument("--tiny-dir", default="/dev/shm",
                        help="tmpfs folder for the tiny tape image (skipped if missing)")
    parser.add_argument("--decode-minutes", type=float, default=45,
                        help="length of the recording bitpulse-decode reads")
    parser.add_argument("--dir", help="folder for the files (default: a new one in the build folder)")
    parser.add_argument("--out", help="where to write the results table "
                                      "(default: bench-results.md in the build folder)")
    parser.add_argument("--update", action="store_true",
                        help="write it to bench/results.md too, as the figures of a release")
    options = parser.parse_args()

    bitpulse = os.path.abspath(os.path.join(options.build, "bitpulse"))
    decode = os.path.abspath(os.path.join(options.build, "bitpulse-decode"))
    bytewise = os.path.abspath(os.path.join(options.build, "bench", "bytewise"))
    play = os.path.abspath(os.path.join(options.build, "bitpulse-play"))
    work = options.dir or tempfile.mkdtemp(prefix="bench-", dir=options.build)
    os.makedirs(work, exist_ok=True)
    n = int(options.size * 1024 * 1024)
    wav_bytes = 44 + 8 * n
    tape = os.path.join(work, "tape.bin")
    quarter = os.path.join(work, "quarter.bin")
    small = os.path.join(work, "small.bin")
    large = os.path.join(work, "large.bin")
    play_tape = os.path.join(work, "play.bin")
    wav = os.path.join(work, "out.wav")
    with open(tape, "wb") as f:
        f.write(os.urandom(n))
    with open(quarter, "wb") as f:
        f.write(os.urandom(n // 4))
    with open(play_tape, "wb") as f:
        f.write(os.urandom(PLAY_TAPE))
    for name, size in ((small, 1024 * 1024), (large, options.large)):
        with open(name, "wb") as f:
            f.truncate(size)

    def fresh_output():
        if os.path.exists(wav):
            os.remove(wav)

    try:
        file_bp, file_dd, file_ratio = paired(
            [bitpulse, tape, wav],
            ["dd", "if=/dev/zero", "of=" + wav, "bs=1M", "count=%d" % wav_bytes,
             "iflag=count_bytes", "status=none"],
            options.runs, before=fresh_output)
        def old_output():
            if not os.path.exists(wav):
                with open(wav, "wb") as f:
                    f.write(b"old")

        # Replacing a WAV file waits for its data to reach the disk before
        # the rename, as dd's fdatasync does.
        over_bp, over_dd, over_ratio = paired(
            [bitpulse, tape, wav],
            ["dd", "if=/dev/zero", "of=" + wav, "bs=1M", "count=%d" % wav_bytes,
             "iflag=count_bytes", "conv=fdatasync", "status=none"],
            options.runs, before=old_output)
        null_bp, null_bw, null_ratio = paired([bitpulse, tape, os.devnull],
                                              [bytewise, tape, os.devnull], options.runs)
        full_t, quarter_t, _ = paired([bitpulse, tape, os.devnull],
                                      [bitpulse, quarter, os.devnull], options.runs)
        fresh_output()
        tiny = tiny_ratio(bitpulse, options.tiny_dir, options.tiny_runs)
        file_kib = peak_kib([bitpulse, tape, wav])
        small_kib = peak_kib([bitpulse, small, os.devnull])
        large_kib = peak_kib([bitpulse, large, os.devnull])
        play_bp, play_dd, play_ratio = paired(
            [play, play_tape, wav],
            ["dd", "if=/dev/zero", "of=" + wav, "bs=1M", "count=%d" % play_wav_bytes(PLAY_TAPE),
             "iflag=count_bytes", "status=none"],
            options.runs, before=fresh_output)
        fresh_output()
        play_kib = peak_kib([play, play_tape, wav])
        decode_t, audio, decode_kib, decoded = decode_speed(decode, work, options.decode_minutes,
                                                            min(options.runs, 3))
        stereo_t, stereo_audio, stereo_kib, stereo_decoded = decode_speed(
            decode, work, options.decode_minutes, min(options.runs, 3), 48000, 2)
    finally:
        for name in (tape, quarter, small, large, wav, play_tape):
            if os.path.exists(name):
                os.remove(name)
        if not options.dir:
            os.rmdir(work)

    per_byte_full = full_t / n * 1e9
    per_byte_quarter = quarter_t / (n // 4) * 1e9 if n >= 4 else float("nan")
    rows = [
        ("to a file, against dd (limit)", "%.3f s / %.3f s" % (file_bp, file_dd),
         "%.2f ×" % file_ratio, "≤ 1.10 ×", file_ratio <= 1.10),
        ("replacing a file, against dd with fdatasync (limit)",
         "%.3f s / %.3f s" % (over_bp, over_dd), "%.2f ×" % over_ratio, "≤ 1.10 ×",
         over_ratio <= 1.10),
        ("to /dev/null, against byte-at-a-time (floor)", "%.3f s / %.3f s" % (null_bp, null_bw),
         "%.3f ×" % null_ratio, "≤ 0.05 ×", null_ratio <= 0.05),
        ("cost per tape byte, full / quarter size", "%.2f ns / %.2f ns" % (per_byte_full, per_byte_quarter),
         "%.2f ×" % (per_byte_full / per_byte_quarter), "linear", None),
        ("48 KiB tape image to a file in tmpfs, against dd copying its WAV",
         "%.2f ms / %.2f ms" % (tiny[0] * 1e3, tiny[1] * 1e3) if tiny else "no " + options.tiny_dir,
         "%.2f ×" % tiny[2] if tiny else "", "≤ 0.72 ×", tiny[2] <= 0.72 if tiny else None),
        ("peak RSS, 1 MiB tape image", "%d KiB" % small_kib, "", "≤ 4096 KiB", small_kib <= 4096),
        ("peak RSS, %d-byte tape image" % options.large, "%d KiB" % large_kib,
         "%+d KiB" % (large_kib - small_kib), "≤ 4096 KiB, +< 512 KiB",
         large_kib <= 4096 and large_kib - small_kib < 512),
        ("peak RSS, %g MiB tape image to a file" % options.size, "%d KiB" % file_kib, "",
         "≤ 4096 KiB", file_kib <= 4096),
        ("bitpulse-play, 1 MiB tape image to a 48 kHz WAV file, against dd (limit)",
         "%.3f s / %.3f s" % (play_bp, play_dd), "%.2f ×" % play_ratio, "≤ 1.20 ×",
         play_ratio <= 1.20),
        ("bitpulse-play, peak RSS of that run", "%d KiB" % play_kib, "", "≤ 4096 KiB",
         play_kib <= 4096),
        ("bitpulse-decode, %g-minute recording at 44.1 kHz, against real time"
         % options.decode_minutes, "%.2f s / %.0f s" % (decode_t, audio),
         "%.0f ×" % (audio / decode_t), "≥ 100 ×, aim 1000 ×",
         decoded and audio / decode_t >= 100),
        ("peak RSS, bitpulse-decode", "%d KiB" % decode_kib, "", "≤ 4096 KiB",
         decode_kib <= 4096),
        ("bitpulse-decode stereo, %g-minute recording at 48 kHz, against real time"
         % options.decode_minutes, "%.2f s / %.0f s" % (stereo_t, stereo_audio),
         "%.0f ×" % (stereo_audio / stereo_t), "≥ 1000 ×",
         stereo_decoded and stereo_audio / stereo_t >= 1000),
        ("peak RSS, bitpulse-decode, 48 kHz stereo", "%d KiB" % stereo_kib, "", "≤ 8192 KiB",
         stereo_kib <= 8192),
    ]
    table = ["| measure | bitpulse / reference | ratio | target | met |", "|---|---|---|---|---|"]
    for name, figures, ratio, target, met in rows:
        table.append("| %s | %s | %s | %s | %s |" % (
            name, figures, ratio, target, "" if met is None else ("yes" if met else "no")))
    heading = ("Tape image of %g MiB (%d bytes), %d paired runs, medians; %d cores; %s."
               % (options.size, n, options.runs, cores(), time.strftime("%Y-%m-%d")))
    text = "# Benchmark results\n\n" + heading + "\n\n" + "\n".join(table) + "\n\n" \
        + "Made by `python3 bench/run.py --build build --update`.\n"
    print(heading)
    print("\n".join(table))
    outputs = [options.out or os.path.join(options.build, "bench-results.md")]
    if options.update:
        outputs.append(RESULTS)
    for name in outputs:
        with open(name, "w") as f:
            f.write(text)
        print("Written to " + name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
