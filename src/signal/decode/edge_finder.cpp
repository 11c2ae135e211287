// SPDX-License-Identifier: MIT
#include "signal/decode/edge_finder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Finding the signal.
constexpr double edge_floor = 0.0005;      // no edge smaller than this (-66 dBFS)
constexpr double noise_edge_factor = 5;    // candidate edges stand this far above the noise
constexpr double forget_heights = 300;     // bit periods without an edge before heights start anew
constexpr double threshold_fraction = 0.4; // of the edges' height
constexpr double threshold_decay_per_bit = 0.998; // while no edge comes
// A sample this near full scale is at the limit of its format (the largest
// 8-bit sample is 0.992 of it, the largest 16-bit one 0.99997). A run held
// there this many bit periods on end was clipped: a codec's overshoot of
// bitpulse-play's file (at 0.75 of full scale) stays there a bit at most.
constexpr float full_scale_level = 0.99f;
constexpr double clipped_bits = 1.5;
// After an edge below this fraction of the signal's, either direction may
// come next.
constexpr double split_step_fraction = 0.6;
// Before the signal is found, a step the same way as the edge just before it,
// this many times as high, is an edge of its own.
constexpr double stronger_step = 3;
// The level a bit at a time from half a bit after an edge, for this many
// bits, against the rest level, as a fraction of the level the edge left.
// How that fraction goes in each of those bits is learnt from the signal
// (AC coupling makes it fall, by how much depends on the deck and on what
// came before); one far below what was learnt, and below collapse_fraction,
// falling back to rest so soon, is a dropout. Only a level left of half
// the signal's or more is judged by.
constexpr unsigned young_run_bits = 5;
// How long after an edge a step back the other way is looked for, in bits:
// a dropout's fade that goes on past the edge takes half a millisecond
// (2.4 bits) at the most.
constexpr double step_back_bits = 3;
// A rise of a run's level that only takes it back to where it was a bit
// before the low bit, to within this share of the rise, is a notch: an AAC
// copy's, a bit wide, up to 0.17 of a full edge. A dropout, a millisecond
// at the least with half a millisecond's fall and rise (two and a half bits
// each), leaves its level a bit before the low one at least 0.4 of the rise
// short, and a notch's rise as large as this much of a full edge or more
// only when the rise beside it that is no notch is larger still (0.27 of a
// full edge at the least, modelled); a pulse missed dips deeper.
constexpr double notch_regained = 0.25;
constexpr double notch_most = 0.2;
constexpr double collapse_fraction = 0.35;
constexpr double collapse_deviations = 6;
constexpr double judged_level = 0.5;
constexpr std::uint32_t plain_mean_bits = 64;
constexpr double learning_rate = 1.0 / plain_mean_bits; // per bit judged
constexpr std::uint32_t learnt_after = 16;              // bits judged at that place
// Until then, in the first bits after an edge, a level past rest: no
// coupling brings a run there so soon.
constexpr unsigned unlearnt_bits = 2;
// In a recording clipped at full scale, the clip holds a run's level flat
// for as long as it lasts, and what is learnt of the later bits comes late
// and wide. There a bit's level that falls, against rest, below this
// fraction of the bit's before it, by clipped_fall_per_bit of the level the
// edge left or more, and below collapse_fraction, is a collapse whatever
// was learnt: coupling of 200 Hz (a time constant of 3.8 bits) keeps 0.77
// of the level from one bit to the next, a clip's release no less, and a
// dropout's fall takes a bit or two. (The least fall keeps the noise of a
// run whose level is low already from passing for one.)
constexpr double clipped_fall_ratio = 0.5;
constexpr double clipped_fall_per_bit = 0.4;
// What is learnt there is too wide to tell a dropout by, but AC coupling
// bounds a run's level on its own. It lets the level fall back towards rest
// and never past it: in the first bits of a run, a level past rest by this
// fraction of a full edge (ten times a bit's mean of hiss at 25 dB) is a
// dropout, however low the level the edge left (the dropout may start at
// the edge itself). And from the clip, where a run starts held at full
// scale, the level falls no faster than the strongest coupling lets it:
// 200 Hz, a time constant of 3.8 bit periods, keeps this fraction of the
// level from one bit to the next. A bit's level below clipped_hold_margin
// of what that leaves of the clip's level, two bits (from the edge's
// centre to the end of the bit judged) a bit more, is a collapse.
// (Held at full scale for held_bits or more: a head loss's overshoot
// touches it for a frame or two.) Over all young_run_bits of a run, the
// level's mean past rest by clipped_mean_past_rest of a full edge, and by
// clipped_mean_noise of the noise's threshold (that mean holds a twentieth
// of it, as one deviation), is a dropout too: the run's level left so near
// rest that the dropout holds it only just past, where a single bit's
// noise could.
constexpr double clipped_past_rest = 0.1;
constexpr double clipped_mean_past_rest = 0.03;
constexpr double clipped_mean_noise = 0.25;
constexpr double held_bits = 0.3;
constexpr double clipped_hold_per_bit = 0.77;
constexpr double clipped_hold_margin = 0.8;
// The noise is measured from this many bit periods after an edge (the
// confirmation of an edge comes 0.4 of a bit after it): a resampler's
// ringing dies away as 1 / t.
constexpr double fit_after_bits = 1.6;
// The fewest samples of a run whose line fit measures the noise.
constexpr double min_fitted_samples = 8;
// A step towards the wanted direction that falls below this fraction of the
// threshold has turned back: the rise it was part of is over.
constexpr double turn_back = 0.2;
// A step is known to be below a fraction of the threshold without dividing
// when it is below their product less this relative margin, far above the
// relative rounding of a double (1.1e-16 a product), and that product is no
// smaller than smallest_bound, far above the smallest normal double, so that
// the rounding stays relative.
constexpr double quotient_margin = 1e-9;
constexpr double smallest_bound = 1e-290;

// Each of the two means spans this fraction of a bit: short enough that a
// single bit's run fills it with time to spare for the edge's rise.
constexpr double means_bits = 0.4;
// Over frames the upsampler interpolated (recordings below 22050 Hz), they
// span more. There the band ends near half the input's rate (a deck's head
// loss down to 0.45 of it, the interpolation's roll-off), so an edge rises
// over a third of a bit or more, and the hiss fills that whole band: means
// of 0.4 of a bit (two thirds of a frame at 8000 Hz) see too little of a
// single bit's level, whose edges then often seem too low against their
// neighbours, or too weak to be found at all. Means of 0.7 of a bit, still
// short of a single bit's run with its rise, do better: in the sweep's
// short tapes through a deck, exact reads rise from 19 to 48 of 211 at
// 8000 Hz (not found from 52 to none) and from 211 to 276 of 280 at
// 11025 Hz.
constexpr double interpolated_means_bits = 0.7;

// The means are this many frames or more (a bit period of 3.75 frames or
// more, 18 kHz and up): a step's peak then spans several, and its centre is found
// from all of them.
constexpr std::size_t broad_peak_frames = 2;

float parabola_offset(double left, double best, double right) {
    const double curve = left - 2 * best + right;
    if (curve >= 0) {
        return 0;
    }
    const double offset = 0.5 * (left - right) / curve;
    return static_cast<float>(std::max(-0.5, std::min(0.5, offset)));
}

} // namespace

void edge_finder::start(double period, unsigned factor) {
    period_ = period;
    const double bits = factor > 1 ? interpolated_means_bits : means_bits;
    top_only_ = factor > 1;
    half_ = static_cast<std::size_t>(std::max(1.0, std::floor(bits * period + 0.5)));
    half_ = std::min(half_, ring_size / 2 - 1);
    inv_half_ = 1.0 / static_cast<double>(half_);
    fit_delay_ = std::min(ring_size - 1, static_cast<std::size_t>(std::ceil(2 * period)));
    level_window_ = static_cast<std::size_t>(std::ceil(period));
    fit_after_ = static_cast<std::uint64_t>(std::ceil(fit_after_bits * period));
    levels_after_ = static_cast<std::uint64_t>(std::ceil(0.5 * period));
    rise_after_ = static_cast<std::uint64_t>(std::ceil(1.5 * period));
    decay_ = std::pow(threshold_decay_per_bit, 1.0 / period);
    clipped_frames_ = static_cast<std::uint32_t>(std::ceil(clipped_bits * period));
    start_held_frames_ = static_cast<std::uint32_t>(std::ceil(held_bits * period));
    clipped_seen_ = false;
    floor_ = edge_floor;
    // Until the noise has been measured, nothing is an edge.
    noise_threshold_ = 1e9;
    threshold_ = 0;
}

void edge_finder::lock(float height, float noise, bool rest_known, float rest) {
    rest_known_ = rest_known;
    rest_level_ = rest;
    collapsing_ = false;
    pending_count_ = 0;
    // Levels are judged from the next edge on, against this rest.
    first_level_judged_ = false;
    // The direction wanted next stays that of the last edge found, which
    // may be past the one the lock was decided on. The noise is that before
    // the signal.
    locked_ = true;
    height_ = height;
    noise_threshold_ = noise;
    // However long a run, no edge is as small as this.
    lowest_ = lowest_edge_fraction * height;
    threshold_ = threshold_fraction * height_;
}

void edge_finder::unlock() {
    locked_ = false;
    lowest_ = 0;
    wanted_ = 0;
    any_edge_ = false;
}

void edge_finder::end_noise_block() {
    const double n = static_cast<double>(noise_block);
    // The noise of the differences, from the median of their size, in
    // blocks without an edge well above it. The first block counts whatever
    // it holds: the input may start inside the signal, and the median of a
    // block full of edges is still no more than a few times the noise.
    std::nth_element(block_d_, block_d_ + noise_block / 2, block_d_ + noise_block);
    const double deviation = block_d_[noise_block / 2] / 0.6745;
    if (block_count_ == 0) {
        noise_deviation_ = deviation;
    } else if (!block_had_edge_) {
        noise_deviation_ += (deviation - noise_deviation_) * 0.125;
    }
    ++block_count_;
    noise_threshold_ = noise_edge_factor * noise_deviation_;
    // The rest: blocks without an edge.
    if (!block_had_edge_) {
        const double mean = block_x_ / n;
        const double variance = std::max(0.0, block_xx_ / n - mean * mean);
        if (rest_blocks_ == 0) {
            rest_variance_ = variance;
        } else {
            rest_variance_ += (variance - rest_variance_) * 0.125;
        }
        ++rest_blocks_;
    }
    block_x_ = block_xx_ = 0;
    block_fill_ = 0;
    block_had_edge_ = false;
}

// The centre of the peak being followed, up to frame at: the mean of the
// frames where it is above half its height, each weighted by how far.
inline double edge_finder::peak_centre(std::uint64_t at) const {
    constexpr std::size_t mask = ring_size - 1;
    const double clip = 0.5 * best_;
    double sum = 0, moment = 0;
    const std::uint64_t oldest = at >= ring_size - 1 ? at - (ring_size - 1) : 0;
    // Each frame's distance from the top, as a signed count: the same
    // double as the difference of the two frames' own.
    const auto from_top = [this](std::uint64_t j) {
        return static_cast<double>(static_cast<std::int64_t>(j - best_at_));
    };
    for (std::uint64_t j = best_at_ + 1; j-- > oldest;) {
        const double v = peak_polarity_ * static_cast<float>(d_ring_[j & mask]) - clip;
        if (v <= 0) {
            break;
        }
        sum += v;
        moment += v * from_top(j);
    }
    for (std::uint64_t j = best_at_ + 1; j <= at; ++j) {
        const double v = peak_polarity_ * static_cast<float>(d_ring_[j & mask]) - clip;
        if (v <= 0) {
            break;
        }
        sum += v;
        moment += v * from_top(j);
    }
    return static_cast<double>(best_at_) + (sum > 0 ? moment / sum : 0);
}

// The first frame at which a bit's level measured up to frame end is judged:
// the first at with end <= at - period_, as the loop asks it. Below end plus
// the whole frames of a period less one, at - period_ is short of end by
// more than its rounding.
std::uint64_t edge_finder::due_frame(std::uint64_t end) const {
    const auto whole = static_cast<std::uint64_t>(period_);
    std::uint64_t at = end + (whole > 0 ? whole - 1 : 0);
    while (static_cast<double>(end) > static_cast<double>(at) - period_) {
        ++at;
    }
    return at;
}

std::size_t edge_finder::find(const float* samples, std::size_t count, edge* out) {
    std::size_t found = 0;
    constexpr std::size_t mask = ring_size - 1;
    const std::size_t half = half_;
    double base_threshold = std::max(floor_, noise_threshold_);
    if (seen_ == 0 && count > 0) {
        // Before the input, its first level: no edge where it starts.
        std::fill(ring_, ring_ + ring_size, samples[0]);
        newer_ = older_ = static_cast<double>(samples[0]) * static_cast<double>(half);
        delayed_sum_ = newer_;
    }
    // The running sums and levels, the sums of the bit being measured, and
    // what a block does not change, are held here through the block (no call
    // the loop makes uses them), and stored back at its end. (More of the
    // state held so only spills from the registers.)
    std::uint64_t seen = seen_;
    double newer = newer_, older = older_, delayed = delayed_sum_;
    double running_threshold = threshold_, previous = previous_;
    float peak_level = peak_level_;
    std::uint32_t full_scale_frames = full_scale_frames_, held_frames = held_frames_;
    const double inv_half = inv_half_, decay = decay_, lowest = lowest_;
    const std::size_t fit_delay = fit_delay_, level_window = level_window_;
    const bool locked = locked_, rest_known = rest_known_;
    double level_sum = level_sum_, rise_sum = rise_sum_;
    std::size_t level_fill = level_fill_, rise_fill = rise_fill_;
    // The fit's sums, stored back for fit_residual.
    line_sums fit = fit_;
    // The first frame of the fit, of the levels judged, of the rises and of
    // the levels waiting to be judged, or never while the state the loop
    // holds rules them out; each moves only at an edge found or where its
    // own measure changes it.
    constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();
    bool after_edge = last_polarity_ != 0;
    // The directions of the last edge and of the one wanted, as the doubles
    // the differences are multiplied by.
    double last_sign = last_polarity_, wanted_sign = wanted_;
    std::uint64_t fit_from = locked && after_edge ? fit_from_ : never;
    std::uint64_t levels_from =
        locked && rest_known && after_edge && level_windows_ < young_run_bits ? levels_from_
                                                                              : never;
    std::uint64_t rise_from = after_edge ? rise_from_ : never;
    std::uint64_t judge_from = pending_count_ > 0 ? due_frame(pending_end_[0]) : never;
    double step_back = step_back_;
    std::uint64_t step_back_until = step_back_until_;
    for (std::size_t i = 0; i < count; ++i) {
        const float x = samples[i];
        const double x_half = ring_[(seen - half) & mask];
        const double x_full = ring_[(seen - 2 * half) & mask];
        const std::size_t slot = seen & mask;
        ring_[slot] = x;
        newer += static_cast<double>(x) - x_half;
        older += x_half - x_full;
        const double d = (newer - older) * inv_half;
        const std::uint64_t at = seen++;
        peak_level = std::max(peak_level, std::fabs(x));
        full_scale_frames = std::fabs(x) >= full_scale_level ? full_scale_frames + 1 : 0;
        held_frames = std::max(held_frames, full_scale_frames);
        running_threshold = std::max(running_threshold * decay, lowest);
        d_ring_[slot] = d;
        const double threshold = std::max(running_threshold, base_threshold);

        if (!locked) {
            // A step moves the difference for half_ frames either side of
            // it: a block in the reach of an edge well above the noise (its
            // rise before the edge is found, its tail after) holds the edge
            // too, though it is found in the block before or after. At
            // 384 kHz a bit is longer than a block.
            const bool strong_peak = in_peak_ && best_ > 2 * noise_threshold_;
            const bool strong_tail =
                any_edge_ && last_height_ > 2 * noise_threshold_ && at - last_edge_at_ < half;
            block_had_edge_ = block_had_edge_ || strong_peak || strong_tail;
            block_d_[block_fill_] = static_cast<float>(std::fabs(d));
            block_x_ += x;
            block_xx_ += static_cast<double>(x) * x;
            if (++block_fill_ == noise_block) {
                end_noise_block();
                base_threshold = std::max(floor_, noise_threshold_);
            }
        }

        // The mean of half_ samples ending fit_delay_ behind: a low-pass
        // that leaves the signal's band and takes out a resampler's ringing
        // above it.
        delayed +=
            ring_[(seen - 1 - fit_delay) & mask] - ring_[(seen - 1 - fit_delay - half) & mask];
        if (at >= fit_from) {
            const std::uint64_t j = at - fit_delay;
            {
                if (fit.n == 0) {
                    fit_first_ = j;
                }
                const double t = static_cast<double>(j - fit_first_);
                const double v = delayed * inv_half;
                fit.n += 1;
                fit.t += t;
                fit.x += v;
                fit.tt += t * t;
                fit.tx += t * v;
                fit.xx += v * v;
            }
        }
        if (at >= levels_from) {
            level_sum += x;
            if (++level_fill >= level_window) {
                if (pending_count_ == 0) {
                    judge_from = due_frame(at);
                }
                pending_level_[pending_count_] =
                    last_polarity_ * (level_sum / static_cast<double>(level_fill) - rest_level_);
                pending_index_[pending_count_] = level_windows_;
                pending_end_[pending_count_++] = at;
                level_sum = 0;
                level_fill = 0;
                if (++level_windows_ >= young_run_bits) {
                    levels_from = never;
                }
            }
        }
        if (at >= rise_from) {
            rise_sum += x;
            if (++rise_fill >= level_window) {
                const double mean = rise_sum / static_cast<double>(rise_fill);
                if (rise_bits_ >= 2) {
                    const double rise = last_polarity_ * (mean - rise_means_[1]);
                    rise_max_ = std::max(rise_max_, rise);
                    fall_max_ = std::max(fall_max_, -rise);
                    // A notch: the level a bit before the low one was
                    // already where the rise took it back to.
                    const bool notch =
                        rise_bits_ >= 3 && rise <= notch_most * height_ &&
                        last_polarity_ * (mean - rise_means_[0]) <= notch_regained * rise;
                    if (!notch) {
                        lasting_rise_max_ = std::max(lasting_rise_max_, rise);
                    }
                }
                rise_means_[0] = rise_means_[1];
                rise_means_[1] = rise_means_[2];
                rise_means_[2] = mean;
                ++rise_bits_;
                rise_sum = 0;
                rise_fill = 0;
            }
        }
        if (at >= judge_from && !in_peak_ &&
            static_cast<double>(pending_end_[0]) <= static_cast<double>(at) - period_) {
            judge_levels(static_cast<double>(at) - period_);
            judge_from = pending_count_ > 0 ? due_frame(pending_end_[0]) : never;
        }
        // Measured before the lock too: the decoder learns from the edges
        // it finds the signal by what the steps in its runs are like.
        if (after_edge) {
            const double with_last = last_sign * d;
            step_back = std::max(step_back, at < step_back_until ? -with_last : 0.0);
            if (!against_armed_) {
                against_armed_ = with_last < 0.25 * threshold;
            } else if (with_last > against_) {
                against_ = with_last;
            }
        }
        if (!locked && !in_peak_ && last_polarity_ != 0 && -last_polarity_ * d > back_height_) {
            // Before the lock either direction may come next, and no step is
            // wanted: the largest the other way from the last edge is kept
            // apart, for a signal read once it has ended (a short one), whose
            // return to rest may be too weak for the threshold.
            back_height_ = -last_polarity_ * d;
            back_at_ = at;
        }
        if (!in_peak_) {
            // A step towards the wanted direction that turns back before the
            // threshold: the largest one since the last edge.
            const double step = wanted_sign * d;
            // The step against the threshold matters only when it may be
            // the largest of this rise or of the run, or reach turn_back:
            // one clearly below all of these leaves the same state whatever
            // its size, and the division (the slowest operation here) is
            // left out. The bound is below the exact one by far more than
            // the rounding of its two products.
            const double bound =
                std::min(turn_back, std::max(rise_, near_)) * threshold * (1 - quotient_margin);
            if (threshold > 0 && (step <= 0 || (step < bound && bound > smallest_bound))) {
                if (rise_ > near_) {
                    near_ = rise_;
                    near_at_ = rise_at_;
                    near_height_ = rise_height_;
                }
                rise_ = 0;
            } else {
                const double towards = step / threshold;
                if (towards > rise_) {
                    rise_ = towards;
                    rise_at_ = at;
                    rise_height_ = step;
                }
                if (towards < turn_back) {
                    if (rise_ > near_) {
                        near_ = rise_;
                        near_at_ = rise_at_;
                        near_height_ = rise_height_;
                    }
                    rise_ = 0;
                }
            }
            int polarity = 0;
            if (wanted_ >= 0 && d > threshold) {
                polarity = 1;
            } else if (wanted_ <= 0 && -d > threshold) {
                polarity = -1;
            }
            // Before the signal is found, and after a weak edge, either
            // direction may come next, but not the same again within the
            // tail of the same step,
            // unless it is far stronger: the step itself, after a codec's
            // ringing or pre-echo before it.
            if (polarity != 0 && any_edge_ && polarity != wanted_ && polarity == last_polarity_ &&
                static_cast<double>(at - last_edge_at_) < 0.6 * period_ &&
                polarity * d < stronger_step * last_height_) {
                polarity = 0;
            }
            if (polarity != 0) {
                rise_ = 0;
                in_peak_ = true;
                peak_polarity_ = polarity;
                best_ = polarity * d;
                left_ = polarity * previous;
                best_at_ = at;
                best_older_ = older;
                right_pending_ = true;
            }
        } else {
            const double v = peak_polarity_ * d;
            if (v > best_) {
                left_ = peak_polarity_ * previous;
                best_ = v;
                best_at_ = at;
                best_older_ = older;
                right_pending_ = true;
            } else {
                if (right_pending_) {
                    right_ = v;
                    right_pending_ = false;
                }
                if (v < 0.5 * best_) {
                    in_peak_ = false;
                    edge& e = out[found++];
                    e.time = static_cast<double>(best_at_) + parabola_offset(left_, best_, right_) -
                             static_cast<double>(half) + 0.5;
                    // Over means of a single frame, the peak is a frame or
                    // two wide, and its top is all there is.
                    e.centre = half >= broad_peak_frames && !top_only_
                                   ? peak_centre(at) - static_cast<double>(half) + 0.5
                                   : e.time;
                    e.height = static_cast<float>(best_);
                    e.peak = peak_level;
                    e.clipped = held_frames >= clipped_frames_;
                    clipped_seen_ = clipped_seen_ || e.clipped;
                    e.polarity = peak_polarity_;
                    e.noise = static_cast<float>(base_threshold);
                    e.near = static_cast<float>(near_);
                    e.near_step = static_cast<float>(near_height_);
                    e.against = static_cast<float>(against_);
                    e.rise = static_cast<float>(rise_max_);
                    e.lasting_rise = static_cast<float>(lasting_rise_max_);
                    e.before = static_cast<float>(best_older_ * inv_half);
                    if (locked) {
                        e.rest = e.rest_back1 = e.rest_back3 = e.before;
                    } else {
                        measure_rest(at, e);
                    }
                    fit_ = fit;
                    fit_residual(e.time - period_, e);
                    fit = line_sums{};
                    // A dropout lasts until an edge of full height.
                    judge_levels(e.time - 0.5 * period_);
                    pending_count_ = 0;
                    judge_from = never;
                    // The level the edge leaves, before AC coupling moves it.
                    first_level_ = peak_polarity_ * (e.before - rest_level_) + best_;
                    first_level_judged_ = first_level_ >= judged_level * 0.5 * height_;
                    // Only after a full edge: a weak one may be the first
                    // part of a step, the level after it not yet moved.
                    bounded_ = clipped_seen_ && locked && rest_known &&
                               best_ >= split_step_fraction * height_;
                    held_from_edge_ = bounded_ ? held_level(at) : 0;
                    young_sum_ = 0;
                    e.collapsed = collapsing_;
                    if (best_ >= odd_low * height_) {
                        collapsing_ = false;
                    }
                    level_sum = 0;
                    level_fill = 0;
                    level_windows_ = 0;
                    previous_bit_ = young_run_bits;
                    near_ = 0;
                    back_height_ = 0;
                    against_ = 0;
                    against_armed_ = false;
                    step_back = 0;
                    last_time_ = e.time;
                    step_back_until =
                        at + half + static_cast<std::uint64_t>(std::ceil(step_back_bits * period_));
                    near_height_ = 0;
                    // An edge well above the noise keeps its block out of
                    // the noise's measure; one just above it is the noise.
                    block_had_edge_ = block_had_edge_ || best_ > 2 * noise_threshold_;
                    peak_level = 0;
                    held_frames = 0;
                    // Edges alternate in direction; before the signal is
                    // found, any edge may be its first.
                    // A weak edge may be the first part of a step that a
                    // codec split, or a codec's spurious pulse: either may
                    // follow it.
                    wanted_ =
                        locked && best_ >= split_step_fraction * height_ ? -peak_polarity_ : 0;
                    last_polarity_ = peak_polarity_;
                    last_sign = last_polarity_;
                    wanted_sign = wanted_;
                    last_height_ = best_;
                    if (locked) {
                        if (best_ > 0.6 * height_) {
                            height_ += (static_cast<float>(best_) - height_) * 0.0625f;
                        }
                    } else if (any_edge_ &&
                               static_cast<double>(at - last_edge_at_) < forget_heights * period_) {
                        height_ += (static_cast<float>(best_) - height_) * 0.25f;
                    } else {
                        height_ = static_cast<float>(best_);
                    }
                    any_edge_ = true;
                    last_edge_at_ = at;
                    // Where the fit and the levels of the next run start.
                    fit_from_ = at + fit_delay + half + fit_after_;
                    levels_from_ = at + levels_after_;
                    rise_from_ = at + rise_after_;
                    after_edge = true;
                    fit_from = locked ? fit_from_ : never;
                    levels_from = locked && rest_known ? levels_from_ : never;
                    rise_from = rise_from_;
                    rise_sum = 0;
                    rise_fill = 0;
                    rise_bits_ = 0;
                    rise_max_ = 0;
                    lasting_rise_max_ = 0;
                    fall_max_ = 0;
                    running_threshold = threshold_fraction * height_;
                    if (found == max_edges_per_block) {
                        // Cannot happen: an edge takes more than a frame.
                        found = max_edges_per_block - 1;
                    }
                }
            }
        }
        previous = d;
    }
    seen_ = seen;
    step_back_ = step_back;
    step_back_until_ = step_back_until;
    fit_ = fit;
    level_sum_ = level_sum;
    rise_sum_ = rise_sum;
    level_fill_ = level_fill;
    rise_fill_ = rise_fill;
    newer_ = newer;
    older_ = older;
    delayed_sum_ = delayed;
    threshold_ = running_threshold;
    previous_ = previous;
    peak_level_ = peak_level;
    full_scale_frames_ = full_scale_frames;
    held_frames_ = held_frames;
    return found;
}

// The levels before the edge being followed, for a signal's start: only
// the first edges need them, and the loop keeps them out of its way.
void edge_finder::measure_rest(std::uint64_t at, edge& e) const {
    e.rest = static_cast<float>(level_back(at));
    e.rest_back1 = static_cast<float>(level_back(at, 1));
    e.rest_back3 = static_cast<float>(level_back(at, 3));
}

// The mean of the samples from one and a half to half a bit before the
// centre of the step being followed (and bits_back bits further back), up
// to frame at; the level before it if the ring no longer holds them.
double edge_finder::level_back(std::uint64_t at, std::size_t bits_back) const {
    constexpr std::size_t mask = ring_size - 1;
    const std::uint64_t further = bits_back * level_window_;
    const std::uint64_t back = half_ + levels_after_ + level_window_ + further;
    if (at - best_at_ + back >= ring_size || best_at_ < back) {
        return best_older_ * inv_half_;
    }
    double sum = 0;
    const std::uint64_t last = best_at_ - half_ - levels_after_ - further;
    for (std::uint64_t j = last - level_window_ + 1; j <= last; ++j) {
        sum += ring_[j & mask];
    }
    return sum / static_cast<double>(level_window_);
}

// The level of the clip against rest, the way the step being followed went,
// if the samples from its centre up to frame at reach it; 0 if not.
double edge_finder::held_level(std::uint64_t at) const {
    constexpr std::size_t mask = ring_size - 1;
    std::uint64_t held = 0;
    for (std::uint64_t j = best_at_ - half_; j <= at; ++j) {
        held = peak_polarity_ * ring_[j & mask] >= full_scale_level ? held + 1 : 0;
        if (held >= start_held_frames_) {
            return full_scale_level - peak_polarity_ * rest_level_;
        }
    }
    return 0;
}

// The residual of the line fit over the run's samples, if they reach no
// later than frame until, away from the edge that ends it; the sums start
// anew.
void edge_finder::fit_residual(double until, edge& e) {
    e.residual = 0;
    e.residual_count = 0;
    const double last = static_cast<double>(fit_first_) + fit_.n - 1;
    if (fit_.n >= min_fitted_samples && last <= until) {
        const double n = fit_.n;
        const double stt = fit_.tt - fit_.t * fit_.t / n;
        const double stx = fit_.tx - fit_.t * fit_.x / n;
        const double sxx = fit_.xx - fit_.x * fit_.x / n;
        // Per sample: the mean of half_ samples holds 1 / half_ of the noise.
        e.residual =
            std::max(0.0, stt > 0 ? sxx - stx * stx / stt : sxx) * static_cast<double>(half_);
        e.residual_count = static_cast<std::uint32_t>(n - 2);
    }
    fit_ = line_sums{};
}

// The levels of the bits that ended before frame before: one far below the
// signal's level, so soon after an edge, is a dropout.
void edge_finder::judge_levels(double before) {
    unsigned kept = 0;
    for (unsigned i = 0; i < pending_count_; ++i) {
        if (static_cast<double>(pending_end_[i]) > before) {
            pending_level_[kept] = pending_level_[i];
            pending_index_[kept] = pending_index_[i];
            pending_end_[kept++] = pending_end_[i];
            continue;
        }
        const unsigned k = pending_index_[i];
        const bool unheld =
            held_from_edge_ > 0 &&
            pending_level_[i] < clipped_hold_margin * held_from_edge_ *
                                    std::pow(clipped_hold_per_bit, static_cast<double>(k) + 2);
        if (bounded_) {
            young_sum_ += pending_level_[i];
        }
        const double mean_bound =
            std::max(clipped_mean_past_rest * height_, clipped_mean_noise * noise_threshold_);
        const bool past_rest =
            bounded_ && ((k < unlearnt_bits && pending_level_[i] < -clipped_past_rest * height_) ||
                         (k + 1 == young_run_bits &&
                          young_sum_ < -mean_bound * static_cast<double>(young_run_bits)));
        if (unheld || past_rest) {
            collapsing_ = true;
        }
        if (first_level_judged_) {
            const double fraction = pending_level_[i] / first_level_;
            level_stats& st = stats_[k];
            const bool learnt = st.count >= learnt_after;
            const bool fell = clipped_seen_ && k > 0 && k == previous_bit_ + 1 &&
                              fraction < collapse_fraction &&
                              fraction < clipped_fall_ratio * previous_fraction_ &&
                              previous_fraction_ - fraction > clipped_fall_per_bit;
            previous_bit_ = k;
            previous_fraction_ = fraction;
            if ((learnt && fraction < collapse_fraction &&
                 fraction < st.mean - collapse_deviations * st.deviation) ||
                (!learnt && k < unlearnt_bits && fraction < 0) || fell || unheld || past_rest) {
                collapsing_ = true;
            } else {
                // A plain mean over the first bits, then one that forgets.
                // Past the first plain_mean_bits, 1 / (count + 1) is below the
                // rate, and is not worked out.
                const double rate =
                    st.count + 1 > plain_mean_bits
                        ? learning_rate
                        : std::max(learning_rate, 1.0 / static_cast<double>(st.count + 1));
                st.deviation += (std::fabs(fraction - st.mean) - st.deviation) * rate;
                st.mean += (fraction - st.mean) * rate;
                ++st.count;
            }
        }
    }
    pending_count_ = kept;
}

bool edge_finder::weak_edge(edge& out, bool any_way) const {
    // Found before the lock, the step the other way from the last edge.
    const bool back = any_way && near_height_ <= 0 && wanted_ == 0 && back_height_ > 0;
    if (near_height_ <= 0 && !back) {
        return false;
    }
    out.time = static_cast<double>(back ? back_at_ : near_at_) - static_cast<double>(half_) + 0.5;
    out.centre = out.time;
    out.height = static_cast<float>(back ? back_height_ : near_height_);
    out.polarity = back ? -last_polarity_ : wanted_;
    out.near = 0;
    out.peak = 0;
    out.clipped = false;
    // The rise the run before it showed, as for any edge (its levels were
    // judged past it, at rest, and tell nothing).
    out.rise = static_cast<float>(rise_max_);
    out.lasting_rise = static_cast<float>(lasting_rise_max_);
    out.noise = noise_threshold();
    return true;
}
