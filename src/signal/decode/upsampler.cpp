// SPDX-License-Identifier: MIT
#include "signal/decode/upsampler.hpp"

#include "signal/decode/circle.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using decode_circle::pi;

// The interpolation is a raised-cosine low-pass, flat up to half the bit
// rate, where the signal's band ends, and falling smoothly to nothing at
// half the input's rate, where a resampler's steep filter rings: a copy's
// ringing (at 3800 Hz at 8000 Hz) is taken out rather than kept, and the
// interpolation adds little of its own, where a sinc would ring a tenth of
// a step at each edge, a step the edge finder's means may take for a pulse.
// Below 11025 Hz the band between is too narrow for so gentle a fall, and
// the edges come out too soft to time: there it is flat to 0.8 of half the
// rate (3200 Hz at 8000 Hz), which still takes out most of the ringing.
// A Kaiser window (side lobes near -60 dB) ends it at reach frames.
constexpr double flat_hz = 2400;
constexpr double narrow_rate = 11025;
constexpr double narrow_flat = 0.8;
constexpr double kaiser_beta = 6;
// At and below bitpulse's own rate a frame is a bit: read as it is.
constexpr double own_rate = 4800;
// The fewest frames a bit the edge finder is given: 5 at 8000 Hz (factor
// 3), 4.6 at 11025 Hz (factor 2), 6.7 at 16000 Hz (factor 2). More frames
// than this add nothing the input had: they only make the edge finder's
// means hold more interpolated, correlated samples of the same few frames:
// short tapes through a deck at 11025 Hz, read at 3 times the rate rather
// than twice, are uncertain about four times as often (15 against 4 of 280
// in the sweep), mostly of an edge after a single bit that seems too low.
constexpr double least_frames_a_bit = 4;

// The modified Bessel function of the first kind, order 0.
double bessel_i0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 32; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

} // namespace

unsigned upsampler::factor_for(double rate) {
    if (rate <= own_rate || rate >= low_rate) {
        return 1;
    }
    return std::min(most_factor,
                    static_cast<unsigned>(std::ceil(least_frames_a_bit * own_rate / rate)));
}

void upsampler::start(double rate, unsigned channels) {
    factor_ = factor_for(rate);
    channels_ = std::max(1u, std::min<unsigned>(channels, most_channels));
    frames_ = 0;
    emitted_ = 0;
    // A raised-cosine low-pass, flat to flat_hz and nothing from half the
    // input's rate on, in cycles per input frame: its centre and roll-off.
    const double top = 0.5;
    const double flat = rate < narrow_rate ? narrow_flat * top : std::min(flat_hz / rate, top);
    const double centre = 0.5 * (flat + top);
    const double roll = (top - flat) / (top + flat);
    const double half = static_cast<double>(reach);
    for (unsigned p = 0; p < factor_; ++p) {
        const double t = static_cast<double>(p) / factor_;
        double sum = 0;
        for (std::size_t k = 0; k < 2 * reach; ++k) {
            // Input frame k - reach + 1 about the one before t.
            const double x = t - (static_cast<double>(k) - half + 1);
            const double u = 2 * centre * x;
            const double sinc = u == 0 ? 1 : std::sin(pi * u) / (pi * u);
            const double q = 2 * roll * u;
            const double shape =
                std::fabs(1 - q * q) < 1e-9 ? pi / 4 : std::cos(pi * roll * u) / (1 - q * q);
            const double r = x / half;
            const double w =
                r * r < 1 ? bessel_i0(kaiser_beta * std::sqrt(1 - r * r)) / bessel_i0(kaiser_beta)
                          : 0;
            const double h = sinc * shape * w;
            weights_[p][k] = static_cast<float>(h);
            sum += h;
        }
        // A level held stays that level.
        for (std::size_t k = 0; k < 2 * reach; ++k) {
            weights_[p][k] = static_cast<float>(weights_[p][k] / sum);
        }
    }
}

// The factor frames about input frame centre, from the frames held.
void upsampler::emit(std::uint64_t centre, float* out) const {
    for (unsigned p = 0; p < factor_; ++p) {
        for (unsigned c = 0; c < channels_; ++c) {
            double v = 0;
            for (std::size_t k = 0; k < 2 * reach; ++k) {
                const std::uint64_t n = centre + k + 1 - reach; // may be before 0: held
                v += static_cast<double>(weights_[p][k]) * held_[n % history][c];
            }
            const bool missing = missing_[centre % history][c];
            out[p * channels_ + c] =
                missing ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v);
        }
    }
}

std::size_t upsampler::process(const float* frames, std::size_t count, float* out) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t n = frames_ + reach;
        for (unsigned c = 0; c < channels_; ++c) {
            const float x = frames[i * channels_ + c];
            const bool number = std::isfinite(x);
            if (number) {
                last_[c] = x;
            }
            if (frames_ == 0) {
                // Before the input, rest: as a resampler takes it, and the
                // sequence estimator after it.
                for (std::size_t k = 0; k < history; ++k) {
                    held_[k][c] = 0;
                    missing_[k][c] = false;
                }
            }
            held_[n % history][c] = last_[c];
            missing_[n % history][c] = !number;
        }
        ++frames_;
        // The frame reach before the newest has all it needs.
        if (frames_ > reach) {
            emit(emitted_ + reach, out + written * channels_);
            written += factor_;
            ++emitted_;
        }
    }
    return written;
}

std::size_t upsampler::finish(float* out) {
    std::size_t written = 0;
    const std::uint64_t total = frames_;
    while (emitted_ < total) {
        // After the input, rest again.
        const std::uint64_t n = frames_ + reach;
        for (unsigned c = 0; c < channels_; ++c) {
            held_[n % history][c] = 0;
            missing_[n % history][c] = false;
        }
        ++frames_;
        emit(emitted_ + reach, out + written * channels_);
        written += factor_;
        ++emitted_;
    }
    return written;
}
