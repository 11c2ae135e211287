// SPDX-License-Identifier: MIT
#include "signal/decode/upsampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double pi = 3.14159265358979323846;
// The Kaiser window's shape: side lobes near -60 dB, a transition about
// 0.11 of the input's rate wide about half of it (at 8000 Hz, flat to about
// 3550 Hz, where a copy of bitpulse-play's square bits has little left).
constexpr double kaiser_beta = 6;
// At and below bitpulse's own rate a frame is a bit: read as it is.
constexpr double own_rate = 4800;
// The lowest rate the edge finder is given: about 6.7 frames a bit.
constexpr double least_rate = 32000;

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
    return std::min(most_factor, static_cast<unsigned>(std::ceil(least_rate / rate)));
}

void upsampler::start(unsigned factor, unsigned channels) {
    factor_ = std::max(1u, std::min(factor, most_factor));
    channels_ = std::max(1u, std::min<unsigned>(channels, most_channels));
    frames_ = 0;
    emitted_ = 0;
    const double half = static_cast<double>(reach);
    for (unsigned p = 0; p < factor_; ++p) {
        const double t = static_cast<double>(p) / factor_;
        double sum = 0;
        for (std::size_t k = 0; k < 2 * reach; ++k) {
            // Input frame k - reach + 1 about the one before t.
            const double x = t - (static_cast<double>(k) - half + 1);
            const double s = x == 0 ? 1 : std::sin(pi * x) / (pi * x);
            const double r = x / half;
            const double w = r * r < 1 ? bessel_i0(kaiser_beta * std::sqrt(1 - r * r)) /
                                             bessel_i0(kaiser_beta)
                                       : 0;
            weights_[p][k] = static_cast<float>(s * w);
            sum += s * w;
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
                // Before the input, its first level.
                for (std::size_t k = 0; k < history; ++k) {
                    held_[k][c] = last_[c];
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
        // After the input, its last level.
        const std::uint64_t n = frames_ + reach;
        for (unsigned c = 0; c < channels_; ++c) {
            held_[n % history][c] = last_[c];
            missing_[n % history][c] = false;
        }
        ++frames_;
        emit(emitted_ + reach, out + written * channels_);
        written += factor_;
        ++emitted_;
    }
    return written;
}
