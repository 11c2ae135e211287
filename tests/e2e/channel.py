#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A simulated playback and recording chain, for testing bitpulse-decode.

The tape image's bits, as bitpulse-play sends them (half a second of rest, each
bit held at one of two levels, half a second of rest), go through what a
cassette deck and a sound card do to them, and come out as a WAV file:

- speed: the tape runs off nominal by a constant factor;
- wow and flutter: the speed wobbles, a slow and a fast sine;
- saturation: the tape's magnetisation, a soft limit on the peaks;
- a low-pass (the band limit of tape and head), 4th-order Butterworth;
- an AC-coupling high-pass (deck and sound card input), one or more
  first-order stages;
- the sound card's own anti-alias filter and sampling;
- dropouts: the tape's oxide lost for a while, the level falling to a
  fraction of itself over half a millisecond and back;
- gaps: the recording paused inside the tape, rest for a while, the bits
  going on after it;
- gain (the peak level in dBFS), a DC offset, white noise at a given SNR
  (against the signal's power);
- 16-bit (or float) samples, in 1 or 2 channels.

    channel.py TAPE OUT.wav [--rate 44100] [--speed 0.02] [--wow 0.001] ...

The source may instead be a copy of bitpulse's 4800 Hz WAV file made by a
resampler (sox, ffmpeg): its samples, played at the tape's speed, stand for
the held levels, and the chain is the same (--source COPY.wav).

As a module: record(tape, Channel(...)) gives the samples (record(tape, ch,
source=(samples, rate)) for a copy), write_wav writes them. Everything is seeded: the same settings give the same file.
"""

import argparse
import dataclasses
import struct
import sys

import numpy as np
from scipy import signal as sig

BIT_RATE = 4800


@dataclasses.dataclass
class Channel:
    rate: int = 44100
    speed: float = 0.0          # +0.02: the tape runs 2% fast
    wow: float = 0.0            # peak speed deviation of the slow wobble (0.001 = 0.1%)
    wow_hz: float = 0.8
    flutter: float = 0.0        # peak speed deviation of the fast wobble
    flutter_hz: float = 12.0
    lowpass_hz: float = 0.0     # 0: none
    highpass_hz: float = 0.0    # AC coupling corner; 0: none
    highpass_stages: int = 1
    level_dbfs: float = -6.0    # peak level of the signal before the filters
    dc: float = 0.0             # DC offset, full scale 1
    saturation: float = 0.0     # 0.1: the peaks 10% below a linear tape's
    snr_db: float = 0.0         # 0: no noise
    invert: bool = False
    lead: float = 0.5           # seconds of rest before and after
    tail: float = 0.5
    channels: int = 1           # 2: the signal on signal_channel, noise on the other
    signal_channel: int = 0
    dropouts: tuple = ()        # (start in s from the first bit, length in s, level left)
    gaps: tuple = ()            # (after this many s of bits, rest for this many s)
    seed: int = 1


def bits_of(tape):
    return np.unpackbits(np.frombuffer(bytes(tape), dtype=np.uint8))


def read_wav(path):
    """A 16-bit PCM or 32-bit float WAV file's first channel (full scale 1)
    and its rate."""
    with open(path, "rb") as f:
        data = f.read()
    at, rate, tag, channels, width, samples = 12, 0, 1, 1, 2, None
    while at + 8 <= len(data):
        name, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + size]
        if name == b"fmt ":
            tag, channels, rate = struct.unpack("<HHI", body[:8])
            width = struct.unpack("<H", body[14:16])[0] // 8
        elif name == b"data":
            if tag == 3:
                samples = np.frombuffer(body, "<f4").astype(np.float64)
            else:
                samples = np.frombuffer(body[:len(body) // 2 * 2], "<i2") / 32768.0
            break
        at += 8 + size + (size & 1)
    if samples is None or width not in (2, 4):
        raise ValueError("%s: not a 16-bit or float WAV file" % path)
    return samples[::channels].copy(), rate


def source_at(samples, rate, seconds):
    """A resampled copy's signal at the given times (cubic interpolation;
    rest outside it)."""
    p = seconds * rate
    i = np.floor(p).astype(np.int64)
    f = p - i
    padded = np.concatenate([np.zeros(2), samples, np.zeros(3)])

    def at(j):
        return padded[np.clip(j + 2, 0, len(padded) - 1)]

    a, b, c, d = at(i - 1), at(i), at(i + 1), at(i + 2)
    v = b + 0.5 * f * (c - a + f * (2 * a - 5 * b + 4 * c - d + f * (3 * (b - c) + d - a)))
    return np.where((i >= -2) & (i < len(samples) + 2), v, 0.0)


def record(tape, ch, source=None):
    """The samples (float, full scale 1) of tape after the chain ch. With
    source (samples, rate), a resampled copy of the tape's 4800 Hz WAV file
    (full scale 1, bitpulse's level 0.75) is the signal instead of the held
    levels."""
    rng = np.random.default_rng(ch.seed)
    bits = bits_of(tape).astype(np.float64) * 2 - 1
    if ch.invert:
        bits = -bits
    over = 4
    hi_rate = ch.rate * over
    paused = sum(length for _, length in ch.gaps)
    duration = (ch.lead + len(bits) / BIT_RATE + paused + ch.tail) / (1 + ch.speed)
    n_hi = int(duration * hi_rate)
    t = np.arange(n_hi) / hi_rate
    # Tape position in seconds: the integral of the speed.
    phase_w, phase_f = rng.uniform(0, 2 * np.pi, 2)
    pos = t.copy()
    if ch.wow:
        pos -= ch.wow / (2 * np.pi * ch.wow_hz) * (np.cos(2 * np.pi * ch.wow_hz * t + phase_w)
                                                   - np.cos(phase_w))
    if ch.flutter:
        pos -= ch.flutter / (2 * np.pi * ch.flutter_hz) * (
            np.cos(2 * np.pi * ch.flutter_hz * t + phase_f) - np.cos(phase_f))
    pos *= 1 + ch.speed
    # Gaps: rest in the tape's time, the bits going on after it.
    tape_time = pos - ch.lead
    content = tape_time.copy()
    resting = np.zeros(len(pos), dtype=bool)
    shift = 0.0
    for at, length in sorted(ch.gaps):
        start = at + shift
        resting |= (tape_time >= start) & (tape_time < start + length)
        content -= np.clip(tape_time - start, 0, length)
        shift += length
    if source is None:
        index = np.floor(content * BIT_RATE).astype(np.int64)
        index[resting] = -1
        inside = (index >= 0) & (index < len(bits))
        x = np.zeros(n_hi)
        x[inside] = bits[index[inside]]
    else:
        # The copy's first sample is the first bit's start; its level, 0.75,
        # is taken as the held levels' 1.
        x = source_at(source[0] / 0.75, source[1], content)
        x[resting] = 0
        if ch.invert:
            x = -x
    x *= 10 ** (ch.level_dbfs / 20)
    if ch.saturation:
        # tanh(a) / a = 1 - saturation at the peak level.
        peak = 10 ** (ch.level_dbfs / 20)
        low, high = 1e-6, 50.0
        for _ in range(60):
            a = (low + high) / 2
            low, high = (a, high) if np.tanh(a) / a > 1 - ch.saturation else (low, a)
        x = peak * np.tanh(a * x / peak) / a
    if ch.lowpass_hz:
        x = sig.sosfilt(sig.butter(4, ch.lowpass_hz, "lowpass", fs=hi_rate, output="sos"), x)
    if ch.dropouts:
        gain = np.ones(n_hi)
        ramp = 0.0005
        for at, length, left in ch.dropouts:
            inside_by = np.minimum(content - at, at + length - content)
            depth = np.clip(inside_by / ramp, 0, 1)
            gain = np.minimum(gain, 1 - (1 - left) * (0.5 - 0.5 * np.cos(np.pi * depth)))
        x *= gain
    if ch.highpass_hz:
        for _ in range(ch.highpass_stages):
            x = sig.sosfilt(sig.butter(1, ch.highpass_hz, "highpass", fs=hi_rate, output="sos"), x)
    # The sound card: its anti-alias filter, then one sample in `over`.
    x = sig.sosfilt(sig.butter(8, 0.45 * ch.rate, "lowpass", fs=hi_rate, output="sos"), x)
    x = x[::over]
    first = int(ch.lead * ch.rate / (1 + ch.speed))
    last = first + int(len(bits) / BIT_RATE * ch.rate / (1 + ch.speed))
    if ch.dropouts or ch.gaps:
        # The power of the signal, not of its holes.
        last = first + int(min(ch.dropouts + ch.gaps)[0] * ch.rate / (1 + ch.speed))
    power = np.mean(x[first:last] ** 2) if last > first else 0
    x = x + ch.dc
    noise_rms = np.sqrt(power / 10 ** (ch.snr_db / 10)) if ch.snr_db else 0
    if ch.channels == 1:
        out = x + rng.normal(0, 1, len(x)) * noise_rms
        return out.reshape(-1, 1)
    out = np.zeros((len(x), ch.channels))
    for c in range(ch.channels):
        noise = rng.normal(0, 1, len(x)) * max(noise_rms, 1e-3)
        out[:, c] = noise + (x if c == ch.signal_channel else 0)
    return out


def write_wav(path, samples, rate, sample_format="s16"):
    """samples: frames x channels, full scale 1. sample_format: s16, s24, f32."""
    samples = np.clip(samples, -1, 1 - 1 / 32768)
    channels = samples.shape[1]
    if sample_format == "f32":
        data = samples.astype("<f4").tobytes()
        tag, width = 3, 4
    elif sample_format == "s24":
        v = np.round(samples * 8388608).astype("<i4").reshape(-1)
        b = v.view(np.uint8).reshape(-1, 4)[:, :3]
        data = b.tobytes()
        tag, width = 1, 3
    else:
        data = np.round(samples * 32768).astype("<i2").tobytes()
        tag, width = 1, 2
    block = width * channels
    header = (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
              + struct.pack("<IHHIIHH", 16, tag, channels, rate, rate * block, block, 8 * width)
              + b"data" + struct.pack("<I", len(data)))
    with open(path, "wb") as f:
        f.write(header + data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tape")
    parser.add_argument("wav")
    scalars = [f for f in dataclasses.fields(Channel) if not isinstance(f.default, tuple)]
    for field in scalars:
        parser.add_argument("--" + field.name.replace("_", "-"), type=type(field.default)
                            if field.type is not bool else int, default=field.default)
    parser.add_argument("--format", default="s16", choices=["s16", "s24", "f32"])
    parser.add_argument("--source", help="a resampled copy of the tape's 4800 Hz WAV file")
    options = parser.parse_args()
    values = {f.name: getattr(options, f.name) for f in scalars}
    values["invert"] = bool(values["invert"])
    ch = Channel(**values)
    with open(options.tape, "rb") as f:
        tape = f.read()
    source = read_wav(options.source) if options.source else None
    write_wav(options.wav, record(tape, ch, source), ch.rate, options.format)
    return 0


if __name__ == "__main__":
    sys.exit(main())
