#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""How bitpulse-decode fares over many seeded recordings: exact, flagged,
silent-wrong.

    /usr/bin/python3 bench/sweep.py --build build [--cases N] [--family NAME ...] [--jobs J]

Each case is a seeded random tape image through the channel simulator
(tests/e2e/channel.py), one family of faults at a time:

- deck: bitpulse-play's file recorded through a deck within the range that
  must read exactly (speed, wow, flutter, head loss, AC coupling, hiss, DC);
- range: the whole range a deck may give that must read exactly: speed
  up to 8% either way, wow 0.5%, flutter 0.2%, head loss down to a 2.5 kHz
  low-pass, AC coupling up to 200 Hz, hiss down to 16 dB, saturation up to
  10%, DC up to 0.3, level down to -50 dBFS;
- dropout: one dropout of 1 to 20 ms, the level falling to 0 to 30%;
- gap: the recording paused inside the tape for 5 to 50 ms;
- clipped-dropout, clipped-gap: one dropout or gap as above in a recording
  that is clipped at full scale (level -4 to -1 dBFS with a DC offset of 0.1
  to 0.3 either way), AC-coupled at 50 to 200 Hz, with head loss, hiss and
  up to 10% saturation;
- end-dropout: a dropout that swallows the end, the level fading 0 to 30 ms
  before the last bit to 0 to 30% and never coming back (a fifth of them at
  8000 or 11025 Hz);
- dc: a DC offset up to 0.3 of full scale, no other fault;
- short: tapes of 1 to 6 bytes, at rates from 8000 to 96000 Hz, with head
  loss and hiss;
- resampled: bitpulse's own 4800 Hz WAV file of a tape of 1 to 3 or 100 to
  2000 bytes, copied by sox (its default resampler or rate -v) or ffmpeg to
  22050, 44100, 48000 or 96000 Hz, half of them with a little hiss (40 to
  60 dB below the signal).
- lossy: bitpulse-play's 48 kHz file of a tape of 1 to 6 or 100 to 2000
  bytes, half of them recorded through a moderate deck first, encoded by
  ffmpeg as MP3 (128 kbps and up), Ogg Vorbis (q 3 and up), AAC (128 kbps
  and up) or Opus (64 kbps and up), and decoded back to a WAV file;
- resampled-deck: bitpulse's 4800 Hz WAV file of a tape of 100 to 600 bytes,
  copied by sox's or ffmpeg's default resampler to 44100 or 48000 Hz, then
  recorded through a deck: speed up to 8% either way, wow 0.3%, flutter
  0.1%, head loss down to a 5 kHz low-pass, AC coupling up to 100 Hz, hiss
  down to 16 dB, saturation up to 10%, DC up to 0.3, level down to -40 dBFS.

For each family: exact (status 0, the same bytes), flagged (status 2),
unlisted (status 2 with a wrong byte outside every listed place, when all
places are listed; where the length differs, the bytes before the first
place are compared aligned at the start and those after the last aligned at
the end), not found (status 1), and silent-wrong (status 0 with a
wrong byte): the one result that must never happen. Not a test: a figure.
"""

import argparse
import collections
import os
import random
import re
import subprocess
import sys
import tempfile
from multiprocessing import Pool

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import channel  # noqa: E402
from channel import Channel  # noqa: E402

FAMILIES = ["deck", "range", "dropout", "gap", "clipped-dropout", "clipped-gap", "end-dropout",
            "dc", "short", "resampled", "lossy", "resampled-deck"]

# The codecs and the settings at and above which a copy must read exactly.
CODECS = {
    "mp3": (["-c:a", "libmp3lame", "-b:a"], ["128k", "160k", "192k", "256k", "320k"], "mp3"),
    "vorbis": (["-c:a", "libvorbis", "-q:a"], ["3", "4", "5", "6", "8"], "ogg"),
    "aac": (["-c:a", "aac", "-b:a"], ["128k", "160k", "192k", "256k"], "m4a"),
    "opus": (["-c:a", "libopus", "-b:a"], ["64k", "96k", "128k", "192k"], "opus"),
}


def case(family, seed):
    """The tape image and the channel of one seeded case."""
    r = random.Random("%s %d" % (family, seed))
    size = r.randint(1, 6) if family == "short" else r.randint(100, 600)
    tape = bytes(r.getrandbits(8) for _ in range(size))
    rate = r.choice([44100, 48000])
    settings = dict(rate=rate, seed=seed, level_dbfs=r.uniform(-20, -3))
    if family == "deck":
        settings.update(speed=r.uniform(-0.05, 0.05), wow=r.uniform(0, 0.001),
                        flutter=r.uniform(0, 0.0005), lowpass_hz=r.uniform(5000, 8000),
                        highpass_hz=r.uniform(5, 100), snr_db=r.uniform(22, 40),
                        dc=r.uniform(-0.05, 0.05))
    elif family == "range":
        settings.update(speed=r.uniform(-0.08, 0.08), wow=r.uniform(0, 0.005),
                        wow_hz=r.uniform(0.3, 2), flutter=r.uniform(0, 0.002),
                        flutter_hz=r.uniform(5, 30), lowpass_hz=r.uniform(2500, 10000),
                        highpass_hz=r.uniform(5, 200), snr_db=r.uniform(16, 40),
                        dc=r.uniform(-0.3, 0.3), level_dbfs=r.uniform(-50, -3),
                        saturation=r.uniform(0, 0.1))
    elif family in ("clipped-dropout", "clipped-gap"):
        settings.update(speed=r.uniform(-0.03, 0.03), lowpass_hz=r.uniform(5000, 9000),
                        highpass_hz=r.uniform(50, 200), snr_db=r.uniform(25, 40),
                        level_dbfs=r.uniform(-4, -1), dc=r.choice([-1, 1]) * r.uniform(0.1, 0.3),
                        saturation=r.uniform(0, 0.1))
        seconds = len(tape) * 8 / channel.BIT_RATE
        at = r.uniform(0.1, 0.9) * seconds
        if family == "clipped-dropout":
            settings["dropouts"] = ((at, r.uniform(0.001, 0.02), r.uniform(0, 0.3)),)
        else:
            settings["gaps"] = ((at, r.uniform(0.005, 0.05)),)
    elif family in ("dropout", "gap"):
        settings.update(speed=r.uniform(-0.03, 0.03), lowpass_hz=r.uniform(6000, 9000),
                        highpass_hz=r.uniform(5, 50), snr_db=r.uniform(25, 40))
        seconds = len(tape) * 8 / channel.BIT_RATE
        at = r.uniform(0.1, 0.9) * seconds
        if family == "dropout":
            settings["dropouts"] = ((at, r.uniform(0.001, 0.02), r.uniform(0, 0.3)),)
        else:
            settings["gaps"] = ((at, r.uniform(0.005, 0.05)),)
    elif family == "end-dropout":
        # A dropout that swallows the end: the level fades 0 to 30 ms before
        # the last bit and never comes back. A fifth of them at the low rates.
        if r.random() < 0.2:
            settings["rate"] = rate = r.choice([8000, 11025])
        seconds = len(tape) * 8 / channel.BIT_RATE
        settings.update(speed=r.uniform(-0.03, 0.03),
                        lowpass_hz=min(r.uniform(6000, 9000), 0.45 * rate),
                        highpass_hz=r.uniform(5, 50), snr_db=r.uniform(25, 40),
                        dropouts=((seconds - r.uniform(0, 0.03), 1.0, r.uniform(0, 0.3)),))
    elif family == "dc":
        settings.update(dc=r.choice([-1, 1]) * r.uniform(0.05, 0.3), level_dbfs=-6)
    else:
        settings.update(rate=r.choice([8000, 11025, 22050, 44100, 48000, 96000]),
                        lowpass_hz=r.uniform(4000, 8000), highpass_hz=r.uniform(5, 50),
                        snr_db=r.uniform(25, 40))
        settings["lowpass_hz"] = min(settings["lowpass_hz"], 0.45 * settings["rate"])
    return tape, Channel(**settings)


PLACE = re.compile(r"^  bytes? (\d+)(?: to (\d+))? at ", re.M)


def data_chunk(wav):
    """The samples of a WAV file, past the chunks before them (ffmpeg
    writes a LIST chunk)."""
    at = 12
    while wav[at:at + 4] != b"data":
        at += 8 + int.from_bytes(wav[at + 4:at + 8], "little")
        at += at % 2
    size = int.from_bytes(wav[at + 4:at + 8], "little")
    return wav[at + 8:at + 8 + size]


def rendered(decode, program, tape, folder, name):
    """The path of the WAV file that bitpulse or bitpulse-play (beside the
    decoder) writes of the tape, in the folder."""
    source = os.path.join(folder, "tape.bin")
    wav = os.path.join(folder, name)
    with open(source, "wb") as f:
        f.write(tape)
    subprocess.run([os.path.join(os.path.dirname(decode), program), source, wav],
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    return wav


def resampled_copy(decode, seed, folder):
    """A seeded tape and the path of its 4800 Hz WAV file's copy."""
    r = random.Random("resampled %d" % seed)
    size = r.randint(1, 3) if r.random() < 0.2 else r.randint(100, 2000)
    tape = bytes(r.getrandbits(8) for _ in range(size))
    original = rendered(decode, "bitpulse", tape, folder, "4800.wav")
    copy = os.path.join(folder, "copy.wav")
    rate = str(r.choice([22050, 44100, 48000, 96000]))
    tool = r.choice(["sox", "sox -v", "ffmpeg"])
    if tool == "ffmpeg":
        command = ["ffmpeg", "-loglevel", "error", "-y", "-i", original, "-ar", rate,
                   "-c:a", "pcm_s16le", copy]
    else:
        command = ["sox", "-R", "-V1", original, "-b", "16", copy, "rate"] + \
            (["-v"] if tool == "sox -v" else []) + [rate]
    subprocess.run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL)
    if r.random() < 0.5:
        import numpy as np
        with open(copy, "rb") as f:
            data = f.read()
        samples = np.frombuffer(data_chunk(data), "<i2") / 32768.0
        noise = np.random.default_rng(seed).normal(size=len(samples))
        hiss = 0.75 * 10 ** (-r.uniform(40, 60) / 20)
        channel.write_wav(copy, (samples + hiss * noise)[:, None], int(rate))
    return tape, copy


def lossy_copy(decode, seed, folder, codec=None, setting=None, deck=None):
    """A seeded tape and the path of a lossy copy of its 48 kHz file (or of
    a deck's recording of it), decoded back to a WAV file."""
    r = random.Random("lossy %d" % seed)
    size = r.randint(1, 6) if r.random() < 0.3 else r.randint(100, 2000)
    tape = bytes(r.getrandbits(8) for _ in range(size))
    codec = codec or r.choice(sorted(CODECS))
    options, settings, extension = CODECS[codec]
    setting = setting or r.choice(settings)
    deck = r.random() < 0.5 if deck is None else deck
    played = os.path.join(folder, "play.wav")
    encoded = os.path.join(folder, "copy." + extension)
    copy = os.path.join(folder, "copy.wav")
    if deck:
        ch = Channel(rate=r.choice([44100, 48000]), seed=seed, level_dbfs=r.uniform(-12, -3),
                     speed=r.uniform(-0.02, 0.02), wow=r.uniform(0, 0.0005),
                     flutter=r.uniform(0, 0.0003), lowpass_hz=r.uniform(6000, 9000),
                     highpass_hz=r.uniform(5, 50), snr_db=r.uniform(28, 40),
                     dc=r.uniform(-0.02, 0.02))
        channel.write_wav(played, channel.record(tape, ch), ch.rate)
    else:
        rendered(decode, "bitpulse-play", tape, folder, "play.wav")
    for command in (["-i", played] + options + [setting, encoded],
                    ["-i", encoded, "-c:a", "pcm_s16le", copy]):
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y"] + command, check=True,
                       capture_output=True, stdin=subprocess.DEVNULL)
    return tape, copy


def resampled_deck_copy(decode, seed, folder):
    """A seeded tape and the path of a deck's recording of its resampled copy."""
    r = random.Random("resampled-deck %d" % seed)
    tape = bytes(r.getrandbits(8) for _ in range(r.randint(100, 600)))
    original = rendered(decode, "bitpulse", tape, folder, "4800.wav")
    copy = os.path.join(folder, "copy.wav")
    rate = r.choice([44100, 48000])
    if r.random() < 0.5:
        command = ["ffmpeg", "-loglevel", "error", "-y", "-i", original, "-ar", str(rate),
                   "-c:a", "pcm_s16le", copy]
    else:
        command = ["sox", "-R", "-V1", original, "-b", "16", copy, "rate", str(rate)]
    subprocess.run(command, check=True, capture_output=True, stdin=subprocess.DEVNULL)
    ch = Channel(rate=r.choice([44100, 48000]), seed=seed, speed=r.uniform(-0.08, 0.08),
                 wow=r.uniform(0, 0.003), wow_hz=r.uniform(0.3, 2),
                 flutter=r.uniform(0, 0.001), flutter_hz=r.uniform(5, 30),
                 lowpass_hz=r.uniform(5000, 10000), highpass_hz=r.uniform(5, 100),
                 snr_db=r.uniform(16, 40), saturation=r.uniform(0, 0.1),
                 dc=r.uniform(-0.3, 0.3), level_dbfs=r.uniform(-40, -3))
    wav = os.path.join(folder, "deck.wav")
    channel.write_wav(wav, channel.record(tape, ch, channel.read_wav(copy)), ch.rate)
    return tape, wav


def unlisted_bytes(tape, got, listed):
    """The bytes of got that are wrong and lie outside every listed place.

    Where the lengths agree each byte is compared with the tape's byte at the
    same index. Where they differ, the bytes between the first and the last
    place may be shifted by any amount and are not judged; those before the
    first place are compared aligned at the start, those after the last place
    aligned at the end (got[-k] against tape[-k]). A byte beyond either end
    of the tape with no place over it is unlisted."""
    inside = lambda i: any(a <= i <= b for a, b in listed)
    if len(got) == len(tape):
        return [i for i in range(len(got)) if got[i] != tape[i] and not inside(i)]
    first = min((a for a, _ in listed), default=len(got))
    last = max((b for _, b in listed), default=-1)
    wrong = [i for i in range(min(first, len(got)))
             if i >= len(tape) or got[i] != tape[i]]
    wrong += [j for j in range(max(last + 1, first, 0), len(got))
              if len(got) - j > len(tape) or got[j - len(got)] != tape[j - len(got)]]
    if not listed:
        # With no place at all, bytes missing at either end are unlisted too.
        wrong = wrong or [len(got)]
    return sorted(set(wrong))


def run(job):
    decode, family, seed = job
    with tempfile.TemporaryDirectory(prefix="sweep-") as folder:
        out = os.path.join(folder, "out.bin")
        if family == "resampled":
            tape, wav = resampled_copy(decode, seed, folder)
        elif family == "lossy":
            tape, wav = lossy_copy(decode, seed, folder)
        elif family == "resampled-deck":
            tape, wav = resampled_deck_copy(decode, seed, folder)
        else:
            tape, ch = case(family, seed)
            wav = os.path.join(folder, "in.wav")
            channel.write_wav(wav, channel.record(tape, ch), ch.rate)
        done = subprocess.run([decode, wav, out], capture_output=True, timeout=120,
                              stdin=subprocess.DEVNULL)
        err = done.stderr.decode()
        got = open(out, "rb").read() if os.path.exists(out) else b""
    if done.returncode == 1:
        return family, "not found", seed
    if done.returncode == 0:
        return family, "exact" if got == tape else "silent-wrong", seed
    listed = [(int(a), int(b or a)) for a, b in PLACE.findall(err)]
    if unlisted_bytes(tape, got, listed):
        return family, "unlisted", seed
    return family, "flagged", seed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--cases", type=int, default=200, help="cases a family")
    parser.add_argument("--family", action="append", choices=FAMILIES)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--first-seed", type=int, default=1)
    options = parser.parse_args()
    decode = os.path.abspath(os.path.join(options.build, "bitpulse-decode"))
    families = options.family or FAMILIES
    jobs = [(decode, f, options.first_seed + i) for f in families for i in range(options.cases)]
    counts = collections.defaultdict(collections.Counter)
    bad = collections.defaultdict(list)
    with Pool(options.jobs) as pool:
        for family, outcome, seed in pool.imap_unordered(run, jobs, chunksize=4):
            counts[family][outcome] += 1
            if outcome in ("silent-wrong", "unlisted"):
                bad[family].append(seed)
    kinds = ["exact", "flagged", "unlisted", "not found", "silent-wrong"]
    print("| family | cases | " + " | ".join(kinds) + " |")
    print("|---|---:|" + "---:|" * len(kinds))
    for family in families:
        c = counts[family]
        print("| %s | %d | " % (family, sum(c.values())) +
              " | ".join(str(c[k]) for k in kinds) + " |")
    for family in families:
        if bad[family]:
            print("%s: seeds %s" % (family, " ".join(map(str, sorted(bad[family])[:20]))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
