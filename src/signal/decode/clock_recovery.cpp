// SPDX-License-Identifier: MIT
#include "signal/decode/clock_recovery.hpp"

#include "signal/decode/circle.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

using decode_circle::pi;
using decode_circle::rotor;

// The band test. A resampled copy keeps at most 1/200 of its power between
// 2500 and 3300 Hz (sox's default filter, ffmpeg's less steep one: -23 dB);
// held levels through a head loss down to a 2500 Hz low-pass keep 1/30
// (-15 dB), and hiss at 16 dB adds -30 dB at 44.1 kHz. The line between:
// -19 dB. The window is a Hann window of at most this many frames (at
// 48 kHz, 43 ms: bins 23 Hz apart).
constexpr double band_low_hz = 2500;
constexpr double band_high_hz = 3300;
constexpr double band_most_fraction = 0.0126;
// ffmpeg's filter falls more slowly: its copy played 3% fast or more keeps
// up to 1/40 between 2500 and 3300 Hz, but at most 1/300 between 2800 and
// 3400 Hz, where held levels through a 2500 Hz low-pass keep 1/130 and more.
constexpr double fast_low_hz = 2800;
constexpr double fast_high_hz = 3400;
constexpr double fast_most_fraction = 0.0045;
// A run of alternate bits held at two levels is a tone at 2400 Hz, with
// nothing between 2500 and 3300 Hz either, but its third harmonic, at
// 7200 Hz, holds 1/9 of its power (at 16 kHz and up, where it is kept); a
// resampler leaves nothing there, and a deck's hiss at 16 dB or its
// saturation less than 1/500 of the whole.
constexpr double harmonic_low_hz = 6800;
constexpr double harmonic_high_hz = 7600;
constexpr double harmonic_least_fraction = 0.01;
constexpr std::size_t band_most_frames = 2048;
constexpr std::size_t band_least_frames = 256;

// The onset. The rest's power is followed over ~256 bits, the signal's over
// ~2 bits; the signal is loud at 12 dB over the rest and stays loud until
// it has been quiet for 64 bits (a 1010 run after a steep resampler is all
// but silent). The least rest power taken is that of 16-bit rounding.
constexpr double rest_follow_bits = 256;
constexpr double power_follow_bits = 2;
constexpr double loud_ratio = 16;
constexpr double quiet_bits = 64;
constexpr double least_rest_power = 1e-10;
constexpr double least_rest_bits = 64; // rest to learn before an onset counts

// Acquisition: the speed searched either way (a deck's ±8% and a margin),
// the least line of |y| against its mean that is a bit clock (a resampled
// copy's is 0.2 to 0.5).
constexpr double speed_range = 0.09;
constexpr double least_line = 0.04;

// The loop, per bit. The detector's gain: its output, normalised by the
// mean |y|, is about 4 pi rho delta for a bit phase error delta (in bits)
// and a line rho of ~0.3 against the mean: 3.8. Natural frequency 0.03
// rad a bit (23 Hz: a deck's flutter is followed up to about there, the
// wow of a few Hz wholly), damping 0.8.
constexpr double detector_gain = 3.8;
constexpr double natural_frequency = 0.03;
constexpr double damping = 0.8;
constexpr double proportional = 2 * damping * natural_frequency / detector_gain;
constexpr double integral_gain = natural_frequency * natural_frequency / detector_gain;
constexpr double level_follow_bits = 64;
// The DC removed follows over half a second: far slower than any deck's AC
// coupling (5 Hz and up), so it adds none of its own.
constexpr double dc_follow_bits = 2400;

// The mean of n frames.
double mean_of(const float* frames, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += static_cast<double>(frames[i]);
    }
    return sum / static_cast<double>(n);
}

} // namespace

bool band_limited(const float* frames, std::size_t count, double rate) {
    const std::size_t n = std::min(count, band_most_frames);
    if (n < band_least_frames || rate < 4 * band_high_hz) {
        return false;
    }
    const double mean = mean_of(frames, n);
    double total = 0;
    const double nd = static_cast<double>(n);
    auto windowed = [&](std::size_t i) {
        const double w = 0.5 - 0.5 * std::cos(2 * pi * (static_cast<double>(i) + 0.5) / nd);
        return w * (static_cast<double>(frames[i]) - mean);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const double v = windowed(i);
        total += v * v;
    }
    if (total <= 0) {
        return false;
    }
    // Both halves of the spectrum, against Parseval's whole.
    auto fraction = [&](double low_hz, double high_hz) {
        const auto first = static_cast<std::size_t>(std::ceil(low_hz * nd / rate));
        const auto last = static_cast<std::size_t>(std::floor(high_hz * nd / rate));
        double band = 0;
        for (std::size_t k = first; k <= last; ++k) {
            // Goertzel.
            const double c = 2 * std::cos(2 * pi * static_cast<double>(k) / nd);
            double s1 = 0, s2 = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const double s = windowed(i) + c * s1 - s2;
                s2 = s1;
                s1 = s;
            }
            band += s1 * s1 + s2 * s2 - c * s1 * s2;
        }
        return 2 * band / (nd * total);
    };
    if (rate >= 2 * harmonic_high_hz &&
        fraction(harmonic_low_hz, harmonic_high_hz) >= harmonic_least_fraction) {
        return false;
    }
    return fraction(band_low_hz, band_high_hz) <= band_most_fraction ||
           fraction(fast_low_hz, fast_high_hz) <= fast_most_fraction;
}

void onset_watch::start(double frames_per_bit) {
    period_ = frames_per_bit;
    dc_ = 0;
    rest_power_ = 0;
    power_ = 0;
    peak_ = 0;
    rest_frames_ = 0;
    loud_since_ = 0;
    onset_ = 0;
    loud_ = false;
    found_ = false;
}

bool onset_watch::feed(float x, std::uint64_t n) {
    if (found_) {
        return true;
    }
    if (n == 0) {
        dc_ = x;
    }
    const double d = static_cast<double>(x) - dc_;
    power_ += (d * d - power_) / (power_follow_bits * period_);
    const double rest = std::max(rest_power_, least_rest_power);
    const bool learned = static_cast<double>(rest_frames_) >= least_rest_bits * period_;
    if (!loud_) {
        dc_ += d / (rest_follow_bits * period_);
        rest_power_ += (d * d - rest_power_) / (rest_follow_bits * period_);
        ++rest_frames_;
        if (learned && power_ > loud_ratio * rest) {
            loud_ = true;
            loud_since_ = n;
            onset_ = n;
            peak_ = static_cast<double>(n);
        }
        return false;
    }
    if (power_ > loud_ratio * rest) {
        peak_ = static_cast<double>(n);
    } else if (static_cast<double>(n) - peak_ > quiet_bits * period_) {
        // A click, not a signal: back to rest.
        loud_ = false;
        power_ = rest_power_;
        return false;
    }
    if (static_cast<double>(n - loud_since_) >= confirm_bits * period_) {
        found_ = true;
    }
    return found_;
}

bool clock_recovery::acquire(const float* frames, std::size_t count, double nominal_period,
                             double& period, double& centre) {
    if (count < 64) {
        return false;
    }
    const double mean = mean_of(frames, count);
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += std::fabs(static_cast<double>(frames[i]) - mean);
    }
    if (sum <= 0) {
        return false;
    }
    // The line of |y| at each frequency; steps that turn its phase by a
    // quarter over the window at most.
    auto line = [&](double omega, double& re, double& im) {
        re = 0;
        im = 0;
        rotor phasor(omega);
        for (std::size_t i = 0; i < count; ++i) {
            const double v = std::fabs(static_cast<double>(frames[i]) - mean);
            re += v * phasor.c;
            im -= v * phasor.s;
            phasor.turn();
            if ((i & 1023u) == 1023u) {
                phasor.renormalise();
            }
        }
    };
    const double low = 2 * pi / (nominal_period * (1 + speed_range));
    const double high = 2 * pi / (nominal_period * (1 - speed_range));
    const double step = pi / (2 * static_cast<double>(count));
    double best = -1, best_omega = low;
    const auto steps = static_cast<std::size_t>(std::floor((high - low) / step));
    for (std::size_t k = 0; k <= steps; ++k) {
        const double omega = low + static_cast<double>(k) * step;
        double re = 0, im = 0;
        line(omega, re, im);
        const double power = re * re + im * im;
        if (power > best) {
            best = power;
            best_omega = omega;
        }
    }
    // Golden section about the best step.
    double a = best_omega - step, b = best_omega + step;
    const double g = 0.6180339887498949;
    for (int i = 0; i < 24; ++i) {
        const double x1 = b - g * (b - a), x2 = a + g * (b - a);
        double r1 = 0, i1 = 0, r2 = 0, i2 = 0;
        line(x1, r1, i1);
        line(x2, r2, i2);
        if (r1 * r1 + i1 * i1 > r2 * r2 + i2 * i2) {
            b = x2;
        } else {
            a = x1;
        }
    }
    const double omega = (a + b) / 2;
    double re = 0, im = 0;
    line(omega, re, im);
    const double rho = 2 * std::sqrt(re * re + im * im) / sum;
    if (rho < least_line) {
        return false;
    }
    // |y| peaks at omega n = arg X: the bit centres.
    period = 2 * pi / omega;
    double phase = std::atan2(im, re);
    if (phase < 0) {
        phase += 2 * pi;
    }
    centre = phase / omega;
    return true;
}

double clock_recovery::mean_level(const float* frames, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    const double mean = mean_of(frames, count);
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sum += std::fabs(static_cast<double>(frames[i]) - mean);
    }
    return sum / static_cast<double>(count);
}

void clock_recovery::start(double period, double centre, float dc, double level) {
    period_ = period;
    integral_ = period;
    next_ = centre;
    first_centre_ = centre;
    level_ = level;
    dc_ = dc;
    std::fill(std::begin(history_), std::end(history_), 0.0f);
    frames_ = 0;
    bits_ = 0;
    out_count_ = 0;
}

double clock_recovery::mean_period() const {
    return bits_ > 0 ? (next_ - first_centre_) / static_cast<double>(bits_) : period_;
}

void clock_recovery::feed(const float* frames, std::size_t count) {
    constexpr std::size_t mask = history_size - 1;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = static_cast<double>(frames[i]);
        dc_ += (x - dc_) / (dc_follow_bits * period_);
        history_[frames_ & mask] = static_cast<float>(x - dc_);
        ++frames_;
        while (std::floor(next_ + period_ / 2) + 3 <= static_cast<double>(frames_) &&
               out_count_ + 2 <= out_capacity) {
            step();
        }
    }
}

// One bit: its centre and the boundary after it given, the loop moved on by
// the rectified signal a quarter bit either side of the centre.
void clock_recovery::step() {
    constexpr std::size_t mask = history_size - 1;
    const auto frames = static_cast<std::int64_t>(frames_);
    auto value = [&](double p) {
        const double whole = std::floor(p);
        const double f = p - whole;
        const auto i = static_cast<std::int64_t>(whole);
        auto at = [&](std::int64_t j) {
            if (j < 0 || j >= frames || frames - j > static_cast<std::int64_t>(history_size)) {
                return 0.0;
            }
            return static_cast<double>(history_[static_cast<std::uint64_t>(j) & mask]);
        };
        const double a = at(i - 1), b = at(i), c = at(i + 1), d = at(i + 2);
        return b + 0.5 * f * (c - a + f * (2 * a - 5 * b + 4 * c - d + f * (3 * (b - c) + d - a)));
    };
    const double centre = value(next_);
    const double boundary = value(next_ + period_ / 2);
    const double early = std::fabs(value(next_ - period_ / 4));
    const double late = std::fabs(value(next_ + period_ / 4));
    out_[out_count_++] = static_cast<float>(centre);
    out_[out_count_++] = static_cast<float>(boundary);
    const double mean = (std::fabs(centre) + std::fabs(boundary) + early + late) / 4;
    level_ += (mean - level_) / level_follow_bits;
    const double e = level_ > 0 ? (late - early) / level_ : 0;
    integral_ += integral_gain * e * integral_;
    period_ = integral_ + proportional * e * integral_;
    next_ += period_;
    ++bits_;
}
