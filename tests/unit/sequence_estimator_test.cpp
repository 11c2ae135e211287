// SPDX-License-Identifier: MIT
// The sequence estimator on band-limited copies of bitpulse's 4800 Hz
// samples, made here by a steep windowed-sinc resampler much like a sound
// system's: the 1010 pattern all but removed, a threshold at the bit centres
// wrong, the bits still there.
#include "signal/decode/sequence_estimator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

constexpr double pi = 3.14159265358979323846;

// The tape's samples at 4800 Hz resampled to rate: a Blackman-windowed sinc
// cut off at 2250 Hz, 64 input samples either side, then rounded to 8 bits
// with a seeded dither, as a copy to an 8-bit WAV file is.
std::vector<float> copy_of(const bytes& tape, double rate, unsigned seed) {
    std::vector<double> x;
    for (unsigned char b : tape) {
        for (int i = 7; i >= 0; --i) {
            x.push_back(((b >> i) & 1) != 0 ? 0.75 : -0.75);
        }
    }
    constexpr double cutoff = 2250, half = 64;
    const auto frames = static_cast<std::size_t>(std::llround(x.size() * rate / 4800));
    std::vector<float> y(frames);
    std::mt19937 noise(seed);
    std::uniform_real_distribution<double> dither(-1.0 / 256, 1.0 / 256);
    // The sinc's and the window's phases step by a fixed angle from one
    // input sample to the next: turning them on by rotation costs a few
    // multiplications a tap where sin and cos cost far more (and the tests
    // also run in an emulator).
    const double a = 2 * cutoff / 4800;
    const double sinc_step = pi * a, window_step = pi / half;
    const double cs = std::cos(sinc_step), ss = std::sin(sinc_step);
    const double cw = std::cos(window_step), sw = std::sin(window_step);
    for (std::size_t m = 0; m < frames; ++m) {
        const double t = static_cast<double>(m) * 4800 / rate; // in input samples
        double sum = 0;
        const auto first =
            std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(t - half)), 0);
        const double d0 = t - static_cast<double>(first);
        double s1 = std::sin(sinc_step * d0), c1 = std::cos(sinc_step * d0);
        double s2 = std::sin(window_step * d0), c2 = std::cos(window_step * d0);
        for (std::int64_t n = first;
             n <= static_cast<std::int64_t>(t + half) && n < static_cast<std::int64_t>(x.size());
             ++n) {
            const double d = t - static_cast<double>(n);
            const double arg = a * d;
            const double sinc = arg == 0 ? 1 : s1 / (pi * arg);
            const double w = 0.42 + 0.5 * c2 + 0.08 * (c2 * c2 - s2 * s2);
            sum += x[static_cast<std::size_t>(n)] * a * sinc * w;
            // d falls by one input sample: each phase turns back by its step.
            const double s1n = s1 * cs - c1 * ss;
            c1 = c1 * cs + s1 * ss;
            s1 = s1n;
            const double s2n = s2 * cw - c2 * sw;
            c2 = c2 * cw + s2 * sw;
            s2 = s2n;
        }
        const double v = sum + dither(noise) + dither(noise);
        y[m] = static_cast<float>(std::round(std::max(-1.0, std::min(v, 1.0)) * 128) / 128);
    }
    return y;
}

struct result {
    bytes tape;
    std::size_t uncertain = 0;
    std::size_t wrong_certain = 0; // bits given certain and wrong
};

sequence_estimator estimator; // large: kept out of the stack

result read(const std::vector<float>& copy, double rate, const bytes& truth, std::size_t block) {
    estimator.start(rate / 4800);
    result r;
    unsigned partial = 0, count = 0;
    std::size_t bit = 0;
    auto take = [&] {
        for (std::size_t i = 0; i < estimator.bit_count(); ++i, ++bit) {
            const estimated_bit& b = estimator.bits()[i];
            const bool certain = b.reliability >= sequence_estimator::certain_reliability;
            r.uncertain += !certain;
            const bool truth_bit =
                bit / 8 < truth.size() && ((truth[bit / 8] >> (7 - bit % 8)) & 1) != 0;
            r.wrong_certain += certain && b.one != truth_bit;
            partial = (partial << 1) | (b.one ? 1u : 0u);
            if (++count == 8) {
                r.tape.push_back(static_cast<unsigned char>(partial));
                partial = count = 0;
            }
        }
        estimator.clear_bits();
    };
    for (std::size_t at = 0; at < copy.size(); at += block) {
        estimator.feed(copy.data() + at, std::min(block, copy.size() - at));
        take();
    }
    estimator.finish();
    take();
    return r;
}

bytes random_tape(std::size_t size, unsigned seed) {
    std::mt19937 g(seed);
    bytes t(size);
    for (auto& b : t) {
        b = static_cast<unsigned char>(g());
    }
    return t;
}

// Random bytes with a run of 0x55 (the 1010 pattern) every 64 bytes.
bytes with_runs(std::size_t size, unsigned seed) {
    bytes t = random_tape(size, seed);
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 64 >= 48) {
            t[i] = 0x55;
        }
    }
    return t;
}

bytes text(const std::string& s) {
    return bytes(s.begin(), s.end());
}

// The copy's eye is closed in its 1010 runs: a threshold at the centres
// makes errors there, so the cases below need the estimator.
TEST(SequenceEstimator, TheCopiesCloseTheEye) {
    const bytes tape = with_runs(1024, 1);
    const std::vector<float> copy = copy_of(tape, 44100, 1);
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < tape.size() * 8; ++k) {
        const double p = static_cast<double>(k) * 44100 / 4800;
        const auto i = static_cast<std::size_t>(std::llround(p));
        const bool one = ((tape[k / 8] >> (7 - k % 8)) & 1) != 0;
        wrong += (copy[std::min(i, copy.size() - 1)] > 0) != one;
    }
    EXPECT_GT(wrong, 100u);
}

// Every tape, at every rate and in blocks of every size (one crossing the
// estimator's own blocks), comes back exact, and certain but for the
// shortest: a block of a few bytes is too short to show that its fit is
// the copy's.
TEST(SequenceEstimator, ReadsBandLimitedCopiesExactly) {
    const struct {
        bytes tape;
        double rate;
        std::size_t block;
    } cases[] = {
        {with_runs(2048, 2), 44100, 4096},
        {random_tape(2048, 3), 48000, 1000},
        {random_tape(1024, 4), 22050, 1},
        {random_tape(1500, 5), 96000, 4096},
        {text("The quick brown fox jumps over the lazy dog.\n10 PRINT \"HELLO\"\n20 GOTO 10\n"),
         44100, 777},
        {bytes{0x3f, 0x16, 0x43}, 44100, 4096},
        {bytes{0x00, 0xff}, 48000, 4096},
        {bytes{0xa5}, 22050, 4096},
    };
    for (const auto& c : cases) {
        const result r = read(copy_of(c.tape, c.rate, 7), c.rate, c.tape, c.block);
        EXPECT_EQ(r.tape, c.tape) << c.tape.size() << " bytes at " << c.rate;
        EXPECT_EQ(r.wrong_certain, 0u);
        if (c.tape.size() > 8) {
            EXPECT_EQ(r.uncertain, 0u) << c.tape.size() << " bytes at " << c.rate;
        }
    }
}

// Alternate bits alone show only the response at 2400 Hz, which the copy
// has lost: whatever the estimator reads there, no wrong bit is certain.
TEST(SequenceEstimator, NoWrongBitIsCertainWhereTheCopyHoldsNothing) {
    for (double rate : {44100.0, 48000.0}) {
        const bytes tape(1200, 0x55);
        const result r = read(copy_of(tape, rate, 9), rate, tape, 4096);
        EXPECT_EQ(r.tape.size(), tape.size());
        EXPECT_EQ(r.wrong_certain, 0u) << rate;
        if (r.tape != tape) {
            EXPECT_GT(r.uncertain, 0u);
        }
    }
}

} // namespace
