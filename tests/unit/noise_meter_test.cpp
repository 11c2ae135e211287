// SPDX-License-Identifier: MIT
// The noise meter on bits through a known channel, at a known noise: a
// clean signal gives its rounding only, white noise its own figure, however
// long the channel rings, and clipped samples are left out.
#include "signal/decode/noise_meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

struct signal {
    std::vector<bool> bits;
    std::vector<float> samples;
};

// Random bits, one sample a bit (frames_per_bit 1), through a channel that
// rings for ring bits either side as a steep resampler does, plus white
// noise of deviation noise, then limited to full scale.
signal made(std::size_t count, std::size_t ring, double noise, double level, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> hiss(0, 1);
    signal s;
    for (std::size_t k = 0; k < count; ++k) {
        s.bits.push_back((random() & 1u) != 0);
    }
    for (std::size_t k = 0; k < count; ++k) {
        double v = 0;
        for (std::size_t j = 0; j <= 2 * ring; ++j) {
            const std::size_t i = k + j;
            if (i < ring || i - ring >= count) {
                continue;
            }
            const double d = static_cast<double>(j) - static_cast<double>(ring);
            const double tap = d == 0 ? 1 : 0.3 * std::cos(3.0 * d) / (1 + d * d / 4);
            v += (s.bits[i - ring] ? level : -level) * tap;
        }
        v += noise * hiss(random);
        s.samples.push_back(static_cast<float>(std::max(-1.0, std::min(1.0, v))));
    }
    return s;
}

double measured(const signal& s, bool& known) {
    noise_meter meter;
    meter.start(1, 0, true);
    meter.push(s.samples.data(), s.samples.size());
    for (std::size_t k = 0; k < s.bits.size(); ++k) {
        meter.add(static_cast<double>(k), true);
        meter.decide(s.bits[k]);
    }
    double snr = 0;
    known = meter.measure(snr);
    return snr;
}

TEST(NoiseMeter, CleanSignalsAndWhiteNoise) {
    struct row {
        std::size_t ring;
        double noise, level, expected, tolerance;
    };
    // The signal's power at the centres: the level squared, times the sum
    // of the squared taps (about 1.2 for a long ring).
    const row rows[] = {
        {0, 0, 0.5, 99, 0},  // two levels: nothing left over
        {12, 0, 0.5, 99, 0}, // ringing, fitted whole
        {0, 0.05, 0.5, 20, 1}, {30, 0.05, 0.5, 20.8, 1.5}, {30, 0.005, 0.5, 40.8, 1.5},
    };
    for (const row& r : rows) {
        bool known = false;
        const double snr = measured(made(3000, r.ring, r.noise, r.level, 7), known);
        EXPECT_TRUE(known) << r.ring << " " << r.noise;
        if (r.noise == 0) {
            EXPECT_GT(snr, 90) << r.ring;
        } else {
            EXPECT_NEAR(snr, r.expected, r.tolerance) << r.ring << " " << r.noise;
        }
    }
}

TEST(NoiseMeter, ClippedSamplesAreLeftOut) {
    // At 0.6 with ringing, the peaks pass full scale and are clipped: the
    // rest still shows no noise.
    bool known = false;
    const signal s = made(3000, 12, 0, 0.6, 3);
    std::size_t clipped = 0;
    for (float x : s.samples) {
        clipped += std::fabs(x) >= 1;
    }
    ASSERT_GT(clipped, 30U);
    EXPECT_GT(measured(s, known), 90);
    EXPECT_TRUE(known);
}

TEST(NoiseMeter, TooFewBitsAreNotMeasured) {
    bool known = true;
    measured(made(20, 0, 0.01, 0.5, 1), known);
    EXPECT_FALSE(known);
}

} // namespace
