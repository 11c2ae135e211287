// SPDX-License-Identifier: MIT
#include "signal/decode/noise_meter.hpp"

#include "signal/decode/circle.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// A sample this near full scale may have been clipped.
constexpr float clipped_level = 0.9999f;
// The slow tails fitted beyond the taps, as time constants in bits: AC
// coupling from about 150 Hz down to a few hertz.
constexpr double tail_bits[noise_meter::tails] = {32, 128, 512};
// The fewest bits fitted for each unknown of the channel: fewer, and the
// fit takes the noise for signal.
constexpr std::size_t bits_per_unknown = 3;
constexpr std::size_t least_reach = 2;
// The fit's iterations: enough to bring a clean copy's residual to its
// rounding, on any tape. A round stops once a step takes less than
// `converged` of what is left (the figure then moves by far less than a
// hundredth of a decibel), or all but `explained` of the levels is
// explained; a few rounds, each from the residual computed anew.
constexpr std::size_t most_iterations = 300;
constexpr std::size_t rounds = 4;
constexpr double converged = 1e-10;
constexpr double explained = 1e-13;
using decode_circle::pi;

// Samples either side of a centre that the interpolation takes: at most, at
// least, and for a copy below 2400 Hz, this many bit periods' worth. A
// Kaiser window (its shape kaiser_beta) brings the error of each level to
// -65 dB or less from 8000 Hz up, where a cubic makes -30 dB at 8000 Hz and
// -60 dB at 22050 Hz.
constexpr std::size_t most_interpolation = 8;
constexpr std::size_t least_interpolation = 3;
constexpr double copy_interpolation = 24;
constexpr double kaiser_beta = 8;

// The modified Bessel function of the first kind, order 0.
double bessel_i0(double x) {
    double sum = 1, term = 1;
    const double q = x * x / 4;
    for (int k = 1; k < 40 && term > 1e-12 * sum; ++k) {
        term *= q / (static_cast<double>(k) * static_cast<double>(k));
        sum += term;
    }
    return sum;
}

} // namespace

void noise_meter::start(double frames_per_bit, std::uint64_t first, bool band_limited) {
    period_ = frames_per_bit;
    // A quarter of a bit, but two frames at least: the zero at half the
    // sample rate, where a sharp copy of bitpulse-play's file rings most. A
    // copy of the 4800 Hz file is already below 2400 Hz, and read as it is,
    // from as few samples about each centre as its rate allows (a clipped
    // sample leaves out fewer centres), and as many as 8000 Hz asks.
    span_ = static_cast<std::size_t>(std::floor(frames_per_bit / 4 + 0.5));
    span_ = std::max<std::size_t>(2, std::min(span_, box_size - 1));
    interpolation_ = most_interpolation;
    if (band_limited) {
        span_ = 1;
        const auto fitting =
            static_cast<std::size_t>(std::ceil(copy_interpolation / frames_per_bit));
        interpolation_ = std::max(least_interpolation, std::min(fitting, most_interpolation));
    }
    delay_ = 1.5 * static_cast<double>(span_ - 1);
    // The three means' kernel, for the noise they let through.
    double kernel[3 * box_size] = {};
    std::size_t length = 1;
    kernel[0] = 1;
    for (int stage = 0; stage < 3; ++stage) {
        double next[3 * box_size] = {};
        for (std::size_t i = 0; i < length; ++i) {
            for (std::size_t j = 0; j < span_; ++j) {
                next[i + j] += kernel[i] / static_cast<double>(span_);
            }
        }
        length += span_ - 1;
        std::copy(next, next + length, kernel);
    }
    noise_gain_ = 0;
    for (std::size_t i = 0; i < length; ++i) {
        noise_gain_ += kernel[i] * kernel[i];
    }
    frames_ = first;
    first_ = first;
    std::fill(std::begin(sum_), std::end(sum_), 0.0);
    for (auto& box : box_) {
        std::fill(std::begin(box), std::end(box), 0.0f);
    }
    std::fill(std::begin(clipped_), std::end(clipped_), 0);
    queue_first_ = queue_count_ = 0;
    count_ = valued_ = decided_ = 0;
    measured_ = false;
}

void noise_meter::push(const float* samples, std::size_t count) {
    if (full()) {
        frames_ += count;
        return;
    }
    const auto span = static_cast<double>(span_);
    for (std::size_t n = 0; n < count; ++n) {
        const float x = samples[n];
        clipped_[frames_ % ring_size] = std::fabs(x) >= clipped_level ? 1 : 0;
        float v = x;
        const std::size_t i = static_cast<std::size_t>(frames_ % span_);
        for (std::size_t s = 0; s < 3; ++s) {
            sum_[s] += static_cast<double>(v) - static_cast<double>(box_[s][i]);
            box_[s][i] = v;
            v = static_cast<float>(sum_[s] / span);
        }
        ring_[frames_ % ring_size] = v;
        ++frames_;
    }
    take_due();
}

void noise_meter::add(double at, bool usable) {
    if (count_ == capacity) {
        return;
    }
    usable_[count_++] = usable ? 1 : 0;
    if (queue_count_ == queue_size) {
        // Far ahead of the samples: the oldest waiting goes without a level.
        level_[valued_] = 0;
        usable_[valued_++] = 0;
        queue_first_ = (queue_first_ + 1) % queue_size;
        --queue_count_;
    }
    queue_at_[(queue_first_ + queue_count_) % queue_size] = at;
    ++queue_count_;
    take_due();
}

void noise_meter::decide(bool one) {
    if (decided_ < capacity) {
        one_[decided_++] = one ? 1 : 0;
    }
}

void noise_meter::take_due() {
    const auto w = static_cast<double>(interpolation_);
    while (queue_count_ > 0) {
        const double at = queue_at_[queue_first_];
        const double p = at + delay_;
        if (p + w + 1 >= static_cast<double>(frames_)) {
            return;
        }
        const double oldest = static_cast<double>(frames_) - static_cast<double>(ring_size);
        const double back = 3 * static_cast<double>(span_) + w;
        const bool kept = p - back - 1 >= std::max(static_cast<double>(first_), oldest);
        bool clipped = false;
        if (kept) {
            // The samples the level is made of.
            const auto from = static_cast<std::uint64_t>(std::floor(p - back));
            const auto to = static_cast<std::uint64_t>(std::floor(p + w)) + 1;
            for (std::uint64_t i = from; i <= to && i < frames_ && !clipped; ++i) {
                clipped = clipped_[i % ring_size] != 0;
            }
        }
        level_[valued_] = kept ? level_at(p) : 0.0f;
        if (!kept || clipped) {
            usable_[valued_] = 0;
        }
        ++valued_;
        queue_first_ = (queue_first_ + 1) % queue_size;
        --queue_count_;
    }
}

// The low-passed signal at frame position p: a windowed sinc over the
// samples either side.
float noise_meter::level_at(double p) const {
    const double whole = std::floor(p);
    const double f = p - whole;
    const auto base = static_cast<std::int64_t>(whole);
    const auto w = static_cast<std::int64_t>(interpolation_);
    const double sine = std::sin(pi * f);
    const double scale = 1 / bessel_i0(kaiser_beta);
    double sum = 0, weights = 0;
    for (std::int64_t i = -w + 1; i <= w; ++i) {
        const double d = f - static_cast<double>(i);
        const double u = d / static_cast<double>(w);
        const double window = bessel_i0(kaiser_beta * std::sqrt(std::max(0.0, 1 - u * u))) * scale;
        // sin(pi (f - i)) is sin(pi f) for even i, its negative for odd.
        const double sinc = std::fabs(d) < 1e-9 ? 1.0 : ((i & 1) != 0 ? -sine : sine) / (pi * d);
        const double weight = sinc * window;
        const auto frame = static_cast<std::uint64_t>(base + i);
        sum += weight * static_cast<double>(ring_[frame % ring_size]);
        weights += weight;
    }
    return static_cast<float>(weights != 0 ? sum / weights : sum);
}

// The design matrix: a row for each fitted bit k (used_reach_ <= k <
// n - used_reach_), columns the bits k - reach to k + reach (as -1 and +1),
// the tails of the bits before those, and a constant.
void noise_meter::apply(const double* x, float* out) const {
    const std::size_t n = std::min(valued_, decided_);
    const std::size_t r = used_reach_;
    double tail[tails] = {};
    for (std::size_t k = 0; k + r < n; ++k) {
        if (k >= r && usable_[k] != 0) {
            double sum = x[taps() + tails];
            for (std::size_t j = 0; j < taps(); ++j) {
                sum += one_[k + j - r] != 0 ? x[j] : -x[j];
            }
            for (std::size_t t = 0; t < tails; ++t) {
                sum += x[taps() + t] * tail[t];
            }
            out[k] = static_cast<float>(sum);
        }
        if (k >= r) {
            const double b = one_[k - r] != 0 ? 1.0 : -1.0;
            for (std::size_t t = 0; t < tails; ++t) {
                tail[t] = decay_[t] * tail[t] + b;
            }
        }
    }
}

void noise_meter::apply_transposed(const float* residual, double* out) const {
    const std::size_t n = std::min(valued_, decided_);
    const std::size_t r = used_reach_;
    std::fill(out, out + taps() + tails + 1, 0.0);
    double tail[tails] = {};
    for (std::size_t k = 0; k + r < n; ++k) {
        if (k >= r && usable_[k] != 0) {
            const double e = residual[k];
            out[taps() + tails] += e;
            for (std::size_t j = 0; j < taps(); ++j) {
                out[j] += one_[k + j - r] != 0 ? e : -e;
            }
            for (std::size_t t = 0; t < tails; ++t) {
                out[taps() + t] += e * tail[t];
            }
        }
        if (k >= r) {
            const double b = one_[k - r] != 0 ? 1.0 : -1.0;
            for (std::size_t t = 0; t < tails; ++t) {
                tail[t] = decay_[t] * tail[t] + b;
            }
        }
    }
}

// One round of conjugate gradients from x; returns what is left of the
// levels about the channel x then is.
double noise_meter::descend(double* x, double everything) {
    const std::size_t n = std::min(valued_, decided_);
    const std::size_t r = used_reach_;
    const std::size_t unknowns = taps() + tails + 1;
    apply(x, product_);
    double left = 0;
    for (std::size_t k = r; k + r < n; ++k) {
        if (usable_[k] != 0) {
            residual_[k] = level_[k] - product_[k];
            left += static_cast<double>(residual_[k]) * residual_[k];
        }
    }
    double s[2 * reach + 1 + tails + 1];
    double direction[2 * reach + 1 + tails + 1];
    apply_transposed(residual_, s);
    std::copy(s, s + unknowns, direction);
    double gamma = 0;
    for (std::size_t i = 0; i < unknowns; ++i) {
        gamma += s[i] * s[i];
    }
    for (std::size_t it = 0; it < most_iterations && gamma > 0; ++it) {
        apply(direction, product_);
        double delta = 0;
        for (std::size_t k = r; k + r < n; ++k) {
            if (usable_[k] != 0) {
                delta += static_cast<double>(product_[k]) * product_[k];
            }
        }
        if (delta <= 0) {
            break;
        }
        const double alpha = gamma / delta;
        for (std::size_t i = 0; i < unknowns; ++i) {
            x[i] += alpha * direction[i];
        }
        const double before = left;
        left = 0;
        for (std::size_t k = r; k + r < n; ++k) {
            if (usable_[k] != 0) {
                residual_[k] -= static_cast<float>(alpha * product_[k]);
                left += static_cast<double>(residual_[k]) * residual_[k];
            }
        }
        if (before - left <= converged * left || left <= explained * everything) {
            break;
        }
        apply_transposed(residual_, s);
        double next = 0;
        for (std::size_t i = 0; i < unknowns; ++i) {
            next += s[i] * s[i];
        }
        const double beta = next / gamma;
        gamma = next;
        for (std::size_t i = 0; i < unknowns; ++i) {
            direction[i] = s[i] + beta * direction[i];
        }
    }
    return left;
}

bool noise_meter::measure(double& snr_db) {
    if (measured_) {
        snr_db = snr_db_;
        return true;
    }
    const std::size_t n = std::min(valued_, decided_);
    // As many taps as the bits can fit, bits_per_unknown rows each.
    std::size_t usable = 0;
    for (std::size_t k = 0; k < n; ++k) {
        usable += usable_[k];
    }
    constexpr std::size_t fixed = tails + 2;
    const std::size_t per = 2 * bits_per_unknown + 2;
    const std::size_t most =
        usable > bits_per_unknown * fixed ? (usable - bits_per_unknown * fixed) / per : 0;
    used_reach_ = std::min(reach, most);
    if (used_reach_ < least_reach) {
        return false;
    }
    for (std::size_t t = 0; t < tails; ++t) {
        decay_[t] = std::exp(-1 / tail_bits[t]);
    }
    const std::size_t r = used_reach_;
    std::size_t rows = 0;
    for (std::size_t k = r; k + r < n; ++k) {
        if (usable_[k] != 0) {
            residual_[k] = level_[k];
            ++rows;
        }
    }
    const std::size_t unknowns = taps() + tails + 1;
    if (rows < bits_per_unknown * unknowns) {
        return false;
    }
    // Conjugate gradients on the normal equations: the least-squares
    // channel, without its matrix. Each round starts again from the
    // residual of the channel found so far, computed anew, which the
    // rounding of long rounds drifts from.
    double x[2 * reach + 1 + tails + 1] = {};
    double everything = 0;
    for (std::size_t k = r; k + r < n; ++k) {
        if (usable_[k] != 0) {
            everything += static_cast<double>(level_[k]) * level_[k];
        }
    }
    double left = everything;
    for (std::size_t round = 0; round < rounds; ++round) {
        const double before = left;
        left = descend(x, everything);
        if (left >= (1 - converged) * before || left <= explained * everything) {
            break;
        }
    }
    // The residual and the signal, from the channel found.
    apply(x, product_);
    double noise = 0, signal = 0;
    for (std::size_t k = r; k + r < n; ++k) {
        if (usable_[k] != 0) {
            const double fitted = static_cast<double>(product_[k]);
            const double e = static_cast<double>(level_[k]) - fitted;
            noise += e * e;
            const double v = fitted - x[taps() + tails];
            signal += v * v;
        }
    }
    signal /= static_cast<double>(rows);
    noise /= static_cast<double>(rows - unknowns) * noise_gain_;
    snr_db_ = noise > 0 && signal > 0 ? 10 * std::log10(signal / noise) : 99;
    measured_ = true;
    snr_db = snr_db_;
    return true;
}
