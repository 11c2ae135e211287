// SPDX-License-Identifier: MIT
#include "signal/decode/sequence_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

// The least squares fit's ridges, per bit fitted. A block of one pattern
// only (a tape of 0x55, all at 2400 Hz) leaves the fit free: the target
// 1 + D alone fits alternate bits with no prefilter at all, whichever way
// they go. The target's taps cost far more than the prefilter's weights, so
// the fit takes the prefilter that reads the tentative decisions at their
// centres, as a resampler's response there is small but never inverted; on
// varied data both are decided by the terms of the data, of the order of
// one a bit.
constexpr double weight_ridge_per_bit = 1e-6;
constexpr double target_ridge_per_bit = 1e-2;
// The ridge that holds a prefilter tap left out of a fit at nothing.
constexpr double unfitted_ridge_per_bit = 1e9;
// The least noise variance taken, in target units: a copy as exact as the
// samples' own rounding gives far more margin than any threshold asks.
constexpr double least_noise = 1e-6;
constexpr float unreached = 1e30f;
// A block whose best sequence leaves more noise than this (its deviation,
// relative to the signal's level) is not explained by the fit: a copy's own
// is 0.002 to 0.07. Its bits are given with no reliability.
constexpr double most_noise = 0.2;
// A centre is clear at this fraction of the highest centre seen: a
// resampler leaves random bits' centres above it but for the 1010 runs'.
// A block the fit explains has at least least_clear of its bits clear, and
// its decisions agree with their signs, but for a few a pulse's ringing
// turns. Alternate bits alone (0x55) after a steep resampler show only the
// response at 2400 Hz, all but removed, so a fit may read them either way:
// their centres are not clear, and such a block is given with no
// reliability at all. Until a block is explained, each is fitted anew.
constexpr float clear_fraction = 0.25f;
constexpr double least_clear = 0.5;
constexpr double least_agreement = 0.97;

double level_of(unsigned state, std::size_t j) {
    return ((state >> j) & 1u) != 0 ? 1.0 : -1.0;
}

} // namespace

void sequence_estimator::start(double frames_per_bit) {
    // Member by member: a whole new object would be made on the stack first,
    // far larger than the web page's.
    period_ = frames_per_bit;
    phase_ = 0;
    std::fill(std::begin(history_), std::end(history_), 0.0f);
    frames_ = 0;
    std::fill(std::begin(half_), std::end(half_), 0.0f);
    next_half_ = 0;
    first_bit_ = 0;
    previous_ = 0;
    fitted_ = false;
    explained_ = false;
    peak_ = 0;
    std::fill(std::begin(weights_), std::end(weights_), 0.0);
    std::fill(std::begin(target_), std::end(target_), 0.0);
    target_[0] = 1;
    noise_ = 1;
    noise_ratio_ = 1;
    out_count_ = 0;
    // The half-bit samples before the copy, at rest.
    half_count_ = reach;
    halves_mode_ = false;
    halves_fed_ = 0;
    std::fill(std::begin(start_sums_), std::end(start_sums_), 0.0);
    end_bits_ = 0;
    end_margin_ = 0;
    end_off_step_ = 0;
    end_local_ = 0;
    end_held_ = false;
    first_three_ = 0;
    first_six_ = unknown_six;
    end_at_earliest_ = false;
}

void sequence_estimator::start_halves(const float* before) {
    start(2);
    halves_mode_ = true;
    if (before != nullptr) {
        std::copy(before, before + reach, half_);
    }
}

void sequence_estimator::feed_halves(const float* halves, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        half_[half_count_++] = halves[i];
        ++halves_fed_;
        next_half_ = halves_fed_;
        while (half_count_ >= 2 * span_bits + 2 * reach) {
            process(span_bits, false);
        }
    }
}

bool sequence_estimator::fits() const {
    return explained_;
}

void sequence_estimator::feed(const float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        history_[frames_ & 7u] = samples[i];
        ++frames_;
        interpolate_to(frames_ - 1, false);
        while (half_count_ >= 2 * span_bits + 2 * reach) {
            process(span_bits, false);
        }
    }
}

// Half-bit samples whose interpolation needs no frame after last_frame (or,
// at the end, every one the last bits need, at rest after the copy).
void sequence_estimator::interpolate_to(std::uint64_t last_frame, bool at_end) {
    const auto frames = static_cast<std::int64_t>(frames_);
    auto at = [&](std::int64_t j) {
        return j < 0 || j >= frames ? 0.0 : static_cast<double>(history_[j & 7]);
    };
    while (half_count_ < half_capacity) {
        const double p = phase_ + static_cast<double>(next_half_) * period_ / 2;
        const double whole = std::floor(p);
        const auto i = static_cast<std::int64_t>(whole);
        if (!at_end && i + 2 > static_cast<std::int64_t>(last_frame)) {
            return;
        }
        if (at_end && i - 1 > frames) {
            half_[half_count_++] = 0;
            ++next_half_;
            continue;
        }
        const double f = p - whole;
        const double a = at(i - 1), b = at(i), c = at(i + 1), d = at(i + 2);
        half_[half_count_++] = static_cast<float>(
            b + 0.5 * f * (c - a + f * (2 * a - 5 * b + 4 * c - d + f * (3 * (b - c) + d - a))));
        ++next_half_;
    }
}

void sequence_estimator::finish() {
    const auto total =
        halves_mode_
            ? halves_fed_ / 2
            : static_cast<std::uint64_t>(std::floor(static_cast<double>(frames_) / period_ + 0.5));
    while (total > first_bit_) {
        if (halves_mode_) {
            // At rest after the copy.
            std::fill(half_ + half_count_, half_ + half_capacity, 0.0f);
            half_count_ = half_capacity;
        } else {
            interpolate_to(frames_, true);
        }
        const std::uint64_t left = total - first_bit_;
        if (left + memory <= span_bits) {
            process(static_cast<std::size_t>(left), true);
            return;
        }
        process(span_bits, false);
    }
}

// The decided level of bit k - j of the block (k counted from first_bit_):
// from the block, from the bits before it, or rest before the copy.
float sequence_estimator::pre_start_or(std::uint64_t bit, std::size_t k, std::size_t j) const {
    if (bit + k < j) {
        return 0;
    }
    if (k >= j) {
        return decided_[k - j] != 0 ? 1.0f : -1.0f;
    }
    return ((previous_ >> (j - k - 1)) & 1u) != 0 ? 1.0f : -1.0f;
}

void sequence_estimator::fit_tentative(std::size_t bits, std::size_t prefiltered, bool final) {
    // Tentative decisions: the signs at the bit centres.
    for (std::size_t k = 0; k < bits; ++k) {
        decided_[k] = half_[2 * k + reach] > 0;
    }
    fit(bits, 1, final);
    prefilter(prefiltered);
    viterbi(bits, final, reliability_);
    fit(bits, 1, final);
}

void sequence_estimator::process(std::size_t bits, bool final) {
    const std::size_t prefiltered = final ? bits + memory : bits;
    if (!fitted_) {
        fit_tentative(bits, prefiltered, final);
    }
    prefilter(prefiltered);
    viterbi(bits, final, reliability_);
    judge(bits);
    give(final ? bits : std::min(bits, block_bits), reliability_);
}

// Whether the block's decisions explain it; its bits kept with no
// reliability if not.
void sequence_estimator::judge(std::size_t bits) {
    std::size_t clear = 0, agree = 0;
    for (std::size_t k = 0; k < bits; ++k) {
        peak_ = std::max(peak_, std::fabs(half_[2 * k + reach]));
    }
    for (std::size_t k = 0; k < bits; ++k) {
        const float centre = half_[2 * k + reach];
        if (std::fabs(centre) >= clear_fraction * peak_) {
            ++clear;
            agree += decided_[k] == (centre > 0);
        }
    }
    const auto n = static_cast<double>(bits);
    const bool explained =
        static_cast<double>(clear) >= least_clear * n &&
        static_cast<double>(agree) >= least_agreement * static_cast<double>(clear) &&
        noise_ratio_ <= most_noise;
    explained_ = explained;
    if (!fitted_ && explained) {
        fitted_ = true;
    }
    if (first_bit_ == 0) {
        measure_start(bits);
    }
    if (!explained) {
        std::fill(reliability_, reliability_ + bits, 0.0f);
    } else if (halves_mode_) {
        // The channel followed: the next block is read with the fit to this
        // one's decisions, on every refit_stride-th of them (thousands
        // still, for the fit's 44 unknowns).
        fit(bits, refit_stride);
    }
}

void sequence_estimator::finish_open(std::uint64_t earliest, std::uint64_t latest,
                                     std::size_t step) {
    const std::uint64_t total = halves_fed_ / 2;
    latest = std::min(latest, total);
    step = std::max<std::size_t>(step, 1);
    while (total > first_bit_) {
        // What the clock gave ends a little before the bits it covers.
        std::fill(half_ + half_count_, half_ + half_capacity, 0.0f);
        half_count_ = half_capacity;
        const std::uint64_t left = total - first_bit_;
        if (left + memory <= span_bits || earliest < first_bit_ + block_bits) {
            const std::uint64_t lo = std::max(earliest, first_bit_);
            const std::uint64_t hi = std::max(latest, lo);
            process_end(static_cast<std::size_t>(std::min<std::uint64_t>(left, span_bits - memory)),
                        static_cast<std::size_t>(lo - first_bit_),
                        static_cast<std::size_t>(hi - first_bit_), step);
            return;
        }
        process(span_bits, false);
    }
    end_bits_ = first_bit_;
}

// The squared misfit, from bit end to bit through of the block, of rest
// after the bits state ends with.
double sequence_estimator::rest_cost(std::size_t end, unsigned state, std::size_t through) const {
    double sum = 0;
    for (std::size_t t = end; t < through; ++t) {
        double p = 0;
        for (std::size_t j = t - end + 1; j <= memory; ++j) {
            if (first_bit_ + t >= j) {
                p += target_[j] * level_of(state, j - (t - end) - 1);
            }
        }
        const double e = static_cast<double>(z_[t]) - p;
        sum += e * e;
    }
    return sum;
}

// The last block, of bits followed by rest: each end tried from earliest to
// latest (counted in the block), by the best sequence up to it and the rest
// after it over the whole block; the best end's bits given.
void sequence_estimator::process_end(std::size_t bits, std::size_t earliest, std::size_t latest,
                                     std::size_t step) {
    earliest = std::min(earliest, bits);
    latest = std::min(latest, bits);
    const std::size_t through = bits + memory;
    if (!fitted_) {
        fit_tentative(earliest, earliest + memory, true);
    }
    // The noise about the fit before the rest after the end is read freely.
    const double measured = noise_;
    prefilter(through);
    viterbi(bits, false, reliability_);
    double best = 1e300, second = 1e300, free = 1e300;
    std::size_t end = earliest;
    std::size_t free_end = earliest;
    unsigned free_state = 0;
    for (std::size_t t = earliest; t <= latest; ++t) {
        double cost = 1e300;
        unsigned state = 0;
        for (unsigned s = 0; s < states; ++s) {
            if (alpha_[t][s] < unreached) {
                const double c = static_cast<double>(alpha_[t][s]) + rest_cost(t, s, through);
                if (c < cost) {
                    cost = c;
                    state = s;
                }
            }
        }
        if (cost < free) {
            free_end = t;
            free_state = state;
        }
        free = std::min(free, cost);
        if ((t - earliest) % step != 0) {
            continue;
        }
        if (cost < best) {
            second = best;
            best = cost;
            end = t;
        } else {
            second = std::min(second, cost);
        }
    }
    const double noise =
        std::max(std::max(measured, best / static_cast<double>(std::max<std::size_t>(through, 1))),
                 least_noise);
    end_margin_ = second >= 1e300 ? 0 : (second - best) / noise;
    end_off_step_ = best >= 1e300 ? 1e300 : (best - free) / noise;
    // The best end over every bit one bit after the one taken, its last
    // bit the same as the one before it: the copy's last run held a bit
    // longer.
    end_held_ = best < 1e300 && free_end == end + 1 && end > 0 &&
                (free_state & 1u) == ((free_state >> 1) & 1u);
    // The misfit of the last bits and the rest right after them, per bit:
    // the best end's cost less that of the bits before them and of the
    // rest further on.
    end_local_ = 0;
    if (best < 1e300 && end >= end_window) {
        double before = 1e300;
        for (unsigned s = 0; s < states; ++s) {
            before = std::min(before, static_cast<double>(alpha_[end - end_window][s]));
        }
        double after = 0;
        for (std::size_t t = end + memory; t < through; ++t) {
            after += static_cast<double>(z_[t]) * static_cast<double>(z_[t]);
        }
        end_local_ =
            std::max(0.0, best - before - after) / static_cast<double>(end_window + memory) / noise;
    }
    end_at_earliest_ = end == earliest;
    end_bits_ = first_bit_ + end;
    viterbi(end, true, reliability_);
    judge(end);
    give(end, reliability_);
}

void sequence_estimator::measure_start(std::size_t bits) {
    double sum = 0;
    start_sums_[0] = 0;
    for (std::size_t k = 0; k < start_reach; ++k) {
        if (k >= bits) {
            start_sums_[k + 1] = sum / noise_;
            continue;
        }
        double p = decided_[k] != 0 ? 1.0 : -1.0;
        for (std::size_t j = 1; j <= memory; ++j) {
            p += target_[j] * static_cast<double>(pre_start_or(0, k, j));
        }
        const double e = static_cast<double>(z_[k]) - p;
        sum += e * e;
        start_sums_[k + 1] = sum / noise_;
    }
}

double sequence_estimator::prefiltered(const float* window) const {
    double sum = 0;
    for (std::size_t i = 0; i < prefilter_taps; ++i) {
        sum += weights_[i] * static_cast<double>(window[i]);
    }
    return sum;
}

void sequence_estimator::prefilter(std::size_t bits) {
    for (std::size_t k = 0; k < bits; ++k) {
        z_[k] = static_cast<float>(prefiltered(half_ + 2 * k));
    }
}

// Least squares: the prefilter w and target taps f for which
// w . y(k) - sum f(j) b(k - j) comes nearest b(k), over the block's
// decided bits (at the end of a short block, and the rest after them).
void sequence_estimator::fit(std::size_t bits, std::size_t stride, bool at_end) {
    double a[unknowns][unknowns] = {};
    double r[unknowns] = {};
    double row[unknowns];
    std::size_t rows = 0;
    auto add_row = [&](const double* v, double b) {
        for (std::size_t i = 0; i < unknowns; ++i) {
            r[i] += v[i] * b;
            for (std::size_t j = 0; j <= i; ++j) {
                a[i][j] += v[i] * v[j];
            }
        }
    };
    // The row of bit k (or of the rest t bits after the last bit, whose
    // target taps of later bits than the last are 0), and its aim b.
    auto add_bit = [&](std::size_t k, std::size_t after_last, double b) {
        ++rows;
        const float* y = half_ + 2 * k;
        for (std::size_t i = 0; i < prefilter_taps; ++i) {
            row[i] = y[i];
        }
        for (std::size_t j = 1; j <= memory; ++j) {
            row[prefilter_taps + j - 1] = j <= after_last ? 0.0 : -pre_start_or(first_bit_, k, j);
        }
        add_row(row, b);
    };
    for (std::size_t k = 0; k < bits; k += stride) {
        add_bit(k, 0, decided_[k] != 0 ? 1.0 : -1.0);
    }
    // At the end of a trial of few bits, the target's tail over the rest
    // after the last bit, where a resampler's ringing still tells of them.
    const bool few = bits < 2 * unknowns;
    for (std::size_t t = 0; t < (at_end && few ? memory : 0); ++t) {
        add_bit(bits + t, t, 0.0);
    }
    // A block of few bits (a tape of a byte or two) is fitted with the
    // prefilter's central taps only, at most half as many unknowns as bits:
    // with all of them any frames at all, hiss too, would be fitted exactly.
    std::size_t fitted_reach = reach;
    if (rows < 2 * unknowns) {
        const std::size_t half = rows / 2;
        fitted_reach = half > memory + 1 ? std::min(reach, (half - memory - 1) / 2) : 0;
    }
    for (std::size_t i = 0; i < unknowns; ++i) {
        double ridge = target_ridge_per_bit;
        if (i < prefilter_taps) {
            const bool fitted = i + fitted_reach >= reach && i <= reach + fitted_reach;
            ridge = fitted ? weight_ridge_per_bit : unfitted_ridge_per_bit;
        }
        a[i][i] += ridge * static_cast<double>(rows);
    }
    // Cholesky, in place in the lower triangle.
    for (std::size_t j = 0; j < unknowns; ++j) {
        double d = a[j][j];
        for (std::size_t m = 0; m < j; ++m) {
            d -= a[j][m] * a[j][m];
        }
        d = std::sqrt(std::max(d, 1e-12));
        a[j][j] = d;
        for (std::size_t i = j + 1; i < unknowns; ++i) {
            double s = a[i][j];
            for (std::size_t m = 0; m < j; ++m) {
                s -= a[i][m] * a[j][m];
            }
            a[i][j] = s / d;
        }
    }
    double x[unknowns];
    for (std::size_t i = 0; i < unknowns; ++i) {
        double s = r[i];
        for (std::size_t m = 0; m < i; ++m) {
            s -= a[i][m] * x[m];
        }
        x[i] = s / a[i][i];
    }
    for (std::size_t i = unknowns; i-- > 0;) {
        double s = x[i];
        for (std::size_t m = i + 1; m < unknowns; ++m) {
            s -= a[m][i] * x[m];
        }
        x[i] = s / a[i][i];
    }
    std::copy(x, x + prefilter_taps, weights_);
    for (std::size_t j = 1; j <= memory; ++j) {
        target_[j] = x[prefilter_taps + j - 1];
    }
}

// Max-log forward-backward over the target: every bit's decision is the
// best sequence's, its reliability the difference to the best with it the
// other way. A final block adds, for each state, the target's tail after the
// last bit, at rest.
void sequence_estimator::viterbi(std::size_t bits, bool final, float* reliability) {
    // The predicted z for each state and new bit, with the bits before the
    // copy at rest for its first bits.
    auto predict = [&](std::size_t k, unsigned state, unsigned bit) {
        const std::uint64_t absolute = first_bit_ + k;
        double p = bit != 0 ? 1.0 : -1.0;
        for (std::size_t j = 1; j <= memory; ++j) {
            if (absolute >= j) {
                p += target_[j] * level_of(state, j - 1);
            }
        }
        return p;
    };
    auto tail = [&](unsigned state) {
        double sum = 0;
        for (std::size_t t = 0; t < memory; ++t) {
            double p = 0;
            for (std::size_t j = t + 1; j <= memory; ++j) {
                if (first_bit_ + bits + t >= j) {
                    p += target_[j] * level_of(state, j - t - 1);
                }
            }
            const double e = static_cast<double>(z_[bits + t]) - p;
            sum += e * e;
        }
        return sum;
    };
    for (unsigned s = 0; s < states; ++s) {
        alpha_[0][s] = unreached;
    }
    alpha_[0][first_bit_ == 0 ? 0 : (previous_ & (states - 1))] = 0;
    for (std::size_t k = 0; k < bits; ++k) {
        float* next = alpha_[k + 1];
        std::fill(next, next + states, unreached);
        const double z = z_[k];
        for (unsigned s = 0; s < states; ++s) {
            const float from = alpha_[k][s];
            if (from >= unreached) {
                continue;
            }
            for (unsigned u = 0; u < 2; ++u) {
                const double e = z - predict(k, s, u);
                const auto m = static_cast<float>(from + e * e);
                const unsigned to = ((s << 1) | u) & (states - 1);
                next[to] = std::min(next[to], m);
            }
        }
    }
    float beta[states];
    float best = unreached;
    for (unsigned s = 0; s < states; ++s) {
        beta[s] = final ? static_cast<float>(tail(s)) : 0.0f;
        best = std::min(best, alpha_[bits][s] + beta[s]);
    }
    if (bits > 0 && best < unreached) {
        noise_ = std::max(static_cast<double>(best) / static_cast<double>(bits), least_noise);
        noise_ratio_ = std::sqrt(noise_);
    }
    for (std::size_t k = bits; k-- > 0;) {
        float with[2] = {unreached, unreached};
        float back[states];
        std::fill(back, back + states, unreached);
        const double z = z_[k];
        for (unsigned s = 0; s < states; ++s) {
            for (unsigned u = 0; u < 2; ++u) {
                const double e = z - predict(k, s, u);
                const unsigned to = ((s << 1) | u) & (states - 1);
                const auto m = static_cast<float>(e * e + beta[to]);
                back[s] = std::min(back[s], m);
                if (alpha_[k][s] < unreached) {
                    with[u] = std::min(with[u], alpha_[k][s] + m);
                }
            }
        }
        std::copy(back, back + states, beta);
        decided_[k] = with[1] < with[0];
        reliability[k] = static_cast<float>(std::fabs(with[1] - with[0]) / noise_);
    }
}

// Gives the block's first bits and moves on past them.
void sequence_estimator::give(std::size_t bits, const float* reliability) {
    for (std::size_t k = 0; k < bits && out_count_ < out_capacity; ++k) {
        out_[out_count_++] = estimated_bit{decided_[k] != 0, reliability[k]};
        previous_ = (previous_ << 1) | decided_[k];
        if (first_bit_ + k == 2) {
            first_three_ = previous_ & 7u;
        }
        if (first_bit_ + k + 1 == anchor_bits) {
            first_six_ = previous_ & ((1u << anchor_bits) - 1);
        }
    }
    first_bit_ += bits;
    const std::size_t shift = std::min(2 * bits, half_count_);
    std::memmove(half_, half_ + shift, (half_count_ - shift) * sizeof half_[0]);
    half_count_ -= shift;
}
