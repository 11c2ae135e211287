// SPDX-License-Identifier: MIT
#include "signal/decode/decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Finding the signal.
constexpr double edge_floor = 0.002;       // no edge smaller than this (-54 dBFS)
constexpr double noise_edge_factor = 5;    // candidate edges stand this far above the noise
constexpr double forget_heights = 300;     // bit periods without an edge before heights start anew
constexpr double threshold_fraction = 0.4; // of the edges' height
constexpr double threshold_decay_per_bit = 0.998; // while no edge comes
constexpr double lowest_edge_fraction = 0.15;
constexpr std::size_t acquire_edges = 32; // edges that must fit one bit clock
constexpr std::size_t acquire_edges_at_end = 8;
constexpr double longest_fitted_run = 400; // bit periods
constexpr double speed_range = 0.07;       // tape speed searched, either way
constexpr double walk_back_seconds = 8;    // how far before the fitting edges the start may be
// Choosing the reading.
constexpr std::size_t probe_bits = 256;
constexpr float copy_min_level = 0.05f;
// A copy whose first bits all go one way is at a level no DC offset of a
// recording comes near: bitpulse's own is at 0.75.
constexpr float copy_level_one_way = 0.5f;
// A copy moves at most once a bit between its two levels, and a resampler's
// ringing adds less than as much again: more movement than this many levels
// a bit is noise or a tone above the bit rate, not a copy.
constexpr double copy_most_levels_per_bit = 4;
// The clock.
constexpr double forget_per_bit = 0.99;
constexpr double least_memory = 0.6;
constexpr double prior_weight = 5000;
// Counting runs: a run is certain when it is within a quarter of a bit
// period of a whole number of them, up to 64 bits; beyond, less and less, as
// the clock may drift over a long run, down to nothing at 256 bits.
constexpr double whole_tolerance = 0.25;
constexpr double surely_counted_run = 64;
constexpr double longest_certain_run = 256;
// A rest edge (into or out of the signal) is half a full one.
constexpr double rest_edge_fraction = 0.7;
// A step in a run this far towards the threshold may be a pulse missed, or
// the fall into a dropout: half the threshold is a fifth of a full edge,
// several times the noise of any signal read for sure.
constexpr float near_miss = 0.85f;
// A step inside a run the way its edge went, this much of a full edge: no
// two-level signal makes it; a dropout's end or a codec's pulse does.
constexpr float against_step = 0.3f;
// An edge's height against the full one: outside this, the edge is odd (a
// return to rest, the edge of a dropout, a codec's spurious pulse), and the
// runs either side of it uncertain.
constexpr float odd_low = 0.65f;
// The level a bit at a time from half a bit after an edge, for this many
// bits, against the rest level, as a fraction of the level the edge left.
// How that fraction goes in each of those bits is learnt from the signal
// (AC coupling makes it fall, by how much depends on the deck and on what
// came before); one far below what was learnt, and below collapse_fraction,
// falling back to rest so soon, is a dropout. Only a level left of half
// the signal's or more is judged by.
constexpr unsigned young_run_bits = 5;
constexpr double collapse_fraction = 0.35;
constexpr double collapse_deviations = 6;
constexpr double judged_level = 0.5;
constexpr double learning_rate = 1.0 / 64; // per bit judged
constexpr std::uint32_t learnt_after = 16; // bits judged at that place
constexpr float odd_high = 1.6f;
// An edge below this many times the noise's threshold may be the noise's.
constexpr float noise_edge_ratio = 2;
// The noise is measured from this many bit periods after an edge (the
// confirmation of an edge comes 0.4 of a bit after it): a resampler's
// ringing dies away as 1 / t.
constexpr double fit_after_bits = 1.6;
// The fewest samples of a run whose line fit measures the noise.
constexpr double min_fitted_samples = 8;
// Edges this far above the noise's threshold cannot be noise.
constexpr float strong_edge_factor = 4;
// Runs that a speed off by up to 5% cannot change the count of.
constexpr double speed_unknown_run = 8;
// A return to rest this weak, against a full edge, is still taken as one.
constexpr double weak_rest_edge = 0.25;
constexpr double end_silence_seconds = 1;
// Digital copies.
constexpr float weak_fraction = 0.3f; // of the signal's level
constexpr float rest_fraction = 0.05f;

float parabola_offset(double left, double best, double right) {
    const double curve = left - 2 * best + right;
    if (curve >= 0) {
        return 0;
    }
    const double offset = 0.5 * (left - right) / curve;
    return static_cast<float>(std::max(-0.5, std::min(0.5, offset)));
}

// The value of the band-limited signal at frame position p, from the samples
// held in history (by frame number, 8 of them), frames up to last.
float centre_value(const float* history, double p, std::uint64_t last) {
    const double whole = std::floor(p);
    const double f = p - whole;
    const auto i = static_cast<std::int64_t>(whole);
    auto at = [&](std::int64_t j) {
        const std::int64_t clamped =
            std::max<std::int64_t>(0, std::min<std::int64_t>(j, static_cast<std::int64_t>(last)));
        return static_cast<double>(history[static_cast<std::uint64_t>(clamped) & 7u]);
    };
    const double a = at(i - 1), b = at(i), c = at(i + 1), d = at(i + 2);
    return static_cast<float>(
        b + 0.5 * f * (c - a + f * (2 * a - 5 * b + 4 * c - d + f * (3 * (b - c) + d - a))));
}

std::uint64_t first_frame_of_bit(std::uint64_t bit, double period) {
    return static_cast<std::uint64_t>(std::floor(static_cast<double>(bit) * period));
}

} // namespace

// Stage 1, per channel: the edges.

void edge_finder::start(double period) {
    period_ = period;
    half_ = static_cast<std::size_t>(std::max(1.0, std::floor(0.4 * period + 0.5)));
    half_ = std::min(half_, ring_size / 2 - 1);
    inv_half_ = 1.0 / static_cast<double>(half_);
    fit_delay_ = std::min(ring_size - 1, static_cast<std::size_t>(std::ceil(2 * period)));
    decay_ = std::pow(threshold_decay_per_bit, 1.0 / period);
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
    for (std::size_t i = 0; i < count; ++i) {
        const float x = samples[i];
        const float x_half = ring_[(seen_ - half) & mask];
        const float x_full = ring_[(seen_ - 2 * half) & mask];
        ring_[seen_ & mask] = x;
        newer_ += static_cast<double>(x) - x_half;
        older_ += static_cast<double>(x_half) - x_full;
        const double d = (newer_ - older_) * inv_half_;
        const std::uint64_t at = seen_++;
        peak_level_ = std::max(peak_level_, std::fabs(x));
        threshold_ = std::max(threshold_ * decay_, lowest_);
        const double threshold = std::max(threshold_, base_threshold);

        if (!locked_) {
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
        delayed_sum_ += static_cast<double>(ring_[(seen_ - 1 - fit_delay_) & mask]) -
                        ring_[(seen_ - 1 - fit_delay_ - half) & mask];
        if (locked_ && last_polarity_ != 0 && at >= fit_delay_ + half) {
            const std::uint64_t j = at - fit_delay_;
            if (static_cast<double>(j) >= static_cast<double>(last_edge_at_) +
                                              fit_after_bits * period_ +
                                              static_cast<double>(half)) {
                if (fit_n_ == 0) {
                    fit_first_ = j;
                }
                const double t = static_cast<double>(j - fit_first_);
                const double v = delayed_sum_ * inv_half_;
                fit_n_ += 1;
                fit_t_ += t;
                fit_x_ += v;
                fit_tt_ += t * t;
                fit_tx_ += t * v;
                fit_xx_ += v * v;
            }
        }
        if (locked_ && rest_known_ && last_polarity_ != 0 && level_windows_ < young_run_bits &&
            static_cast<double>(at - last_edge_at_) >= 0.5 * period_) {
            level_sum_ += x;
            if (static_cast<double>(++level_fill_) >= period_) {
                pending_level_[pending_count_] =
                    last_polarity_ * (level_sum_ / static_cast<double>(level_fill_) - rest_level_);
                pending_index_[pending_count_] = level_windows_;
                pending_end_[pending_count_++] = at;
                level_sum_ = 0;
                level_fill_ = 0;
                ++level_windows_;
            }
        }
        if (pending_count_ > 0 && !in_peak_) {
            judge_levels(static_cast<double>(at) - period_);
        }
        if (locked_ && last_polarity_ != 0) {
            const double with_last = last_polarity_ * d;
            if (!against_armed_) {
                against_armed_ = with_last < 0.25 * threshold;
            } else if (with_last > against_) {
                against_ = with_last;
            }
        }
        if (!in_peak_) {
            // A step towards the wanted direction that turns back before the
            // threshold: the largest one since the last edge.
            const double towards = wanted_ * d / threshold;
            if (towards > rise_) {
                rise_ = towards;
                rise_at_ = at;
                rise_height_ = wanted_ * d;
            }
            if (towards < 0.2) {
                if (rise_ > near_) {
                    near_ = rise_;
                    near_at_ = rise_at_;
                    near_height_ = rise_height_;
                }
                rise_ = 0;
            }
            int polarity = 0;
            if (wanted_ >= 0 && d > threshold) {
                polarity = 1;
            } else if (wanted_ <= 0 && -d > threshold) {
                polarity = -1;
            }
            // Before the signal is found, either direction may come next,
            // but not the same again within the tail of the same step.
            if (polarity != 0 && !locked_ && any_edge_ && polarity != wanted_ &&
                polarity == last_polarity_ &&
                static_cast<double>(at - last_edge_at_) < 0.6 * period_) {
                polarity = 0;
            }
            if (polarity != 0) {
                rise_ = 0;
                in_peak_ = true;
                peak_polarity_ = polarity;
                best_ = polarity * d;
                left_ = polarity * previous_;
                best_at_ = at;
                best_older_ = older_;
                right_pending_ = true;
            }
        } else {
            const double v = peak_polarity_ * d;
            if (v > best_) {
                left_ = peak_polarity_ * previous_;
                best_ = v;
                best_at_ = at;
                best_older_ = older_;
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
                    e.height = static_cast<float>(best_);
                    e.peak = peak_level_;
                    e.polarity = peak_polarity_;
                    e.noise = static_cast<float>(base_threshold);
                    e.near = static_cast<float>(near_);
                    e.against = static_cast<float>(against_);
                    e.before = static_cast<float>(best_older_ * inv_half_);
                    fit_residual(e.time - period_, e);
                    // A dropout lasts until an edge of full height.
                    judge_levels(e.time - 0.5 * period_);
                    pending_count_ = 0;
                    // The level the edge leaves, before AC coupling moves it.
                    first_level_ = peak_polarity_ * (e.before - rest_level_) + best_;
                    first_level_judged_ = first_level_ >= judged_level * 0.5 * height_;
                    e.collapsed = collapsing_;
                    if (best_ >= odd_low * height_) {
                        collapsing_ = false;
                    }
                    level_sum_ = 0;
                    level_fill_ = 0;
                    level_windows_ = 0;
                    near_ = 0;
                    against_ = 0;
                    against_armed_ = false;
                    near_height_ = 0;
                    // An edge well above the noise keeps its block out of
                    // the noise's measure; one just above it is the noise.
                    block_had_edge_ = block_had_edge_ || best_ > 2 * noise_threshold_;
                    peak_level_ = 0;
                    // Edges alternate in direction; before the signal is
                    // found, any edge may be its first.
                    wanted_ = locked_ ? -peak_polarity_ : 0;
                    last_polarity_ = peak_polarity_;
                    if (locked_) {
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
                    threshold_ = threshold_fraction * height_;
                    if (found == max_edges_per_block) {
                        // Cannot happen: an edge takes more than a frame.
                        found = max_edges_per_block - 1;
                    }
                }
            }
        }
        previous_ = d;
    }
    return found;
}

// The residual of the line fit over the run's samples, if they reach no
// later than frame until, away from the edge that ends it; the sums start
// anew.
void edge_finder::fit_residual(double until, edge& e) {
    e.residual = 0;
    e.residual_count = 0;
    const double last = static_cast<double>(fit_first_) + fit_n_ - 1;
    if (fit_n_ >= min_fitted_samples && last <= until) {
        const double n = fit_n_;
        const double stt = fit_tt_ - fit_t_ * fit_t_ / n;
        const double stx = fit_tx_ - fit_t_ * fit_x_ / n;
        const double sxx = fit_xx_ - fit_x_ * fit_x_ / n;
        // Per sample: the mean of half_ samples holds 1 / half_ of the noise.
        e.residual =
            std::max(0.0, stt > 0 ? sxx - stx * stx / stt : sxx) * static_cast<double>(half_);
        e.residual_count = static_cast<std::uint32_t>(n - 2);
    }
    fit_n_ = fit_t_ = fit_x_ = fit_tt_ = fit_tx_ = fit_xx_ = 0;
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
        } else if (first_level_judged_) {
            const unsigned k = pending_index_[i];
            const double fraction = pending_level_[i] / first_level_;
            level_stats& st = stats_[k];
            if (st.count >= learnt_after && fraction < collapse_fraction &&
                fraction < st.mean - collapse_deviations * st.deviation) {
                collapsing_ = true;
            } else {
                // A plain mean over the first bits, then one that forgets.
                const double rate =
                    std::max(learning_rate, 1.0 / static_cast<double>(st.count + 1));
                st.deviation += (std::fabs(fraction - st.mean) - st.deviation) * rate;
                st.mean += (fraction - st.mean) * rate;
                ++st.count;
            }
        }
    }
    pending_count_ = kept;
}

bool edge_finder::weak_edge(edge& out) const {
    if (near_height_ <= 0) {
        return false;
    }
    out.time = static_cast<double>(near_at_) - static_cast<double>(half_) + 0.5;
    out.height = static_cast<float>(near_height_);
    out.polarity = wanted_;
    out.near = 0;
    out.peak = 0;
    return true;
}

// The clock's line fit.

void decoder::line_fit::move_origin(double db, double dt) {
    sbb = sbb - 2 * db * sb + db * db * sw;
    sbt = sbt - db * st - dt * sb + db * dt * sw;
    sb -= db * sw;
    st -= dt * sw;
}

void decoder::line_fit::scale(double factor) {
    sw *= factor;
    sb *= factor;
    st *= factor;
    sbb *= factor;
    sbt *= factor;
    prior_weight *= factor;
}

void decoder::line_fit::solve(double& offset, double& slope) const {
    if (sw <= 0) {
        offset = 0;
        slope = prior;
        return;
    }
    const double den = sw * (sbb + prior_weight) - sb * sb;
    slope = den > 0 ? (sw * (sbt + prior_weight * prior) - sb * st) / den : prior;
    offset = (st - slope * sb) / sw;
}

// The decoder.

decoder::decoder(const decoder_settings& settings)
    : settings_(settings), period_(settings.rate / bit_rate),
      lane_count_(settings.channel == channel_choice::automatic ? settings.channels : 1) {
    lane_count_ = std::max<std::size_t>(1, std::min<std::size_t>(lane_count_, 8));
    for (std::size_t i = 0; i < lane_count_; ++i) {
        lanes_[i].finder.start(period_);
    }
    report_.mixed = settings.channel == channel_choice::mix && settings.channels > 1;
    if (settings.channel == channel_choice::right && settings.channels > 1) {
        report_.channel = 1;
    }
}

// Samples that are not numbers (as the WAV reader gives what is no sound)
// hold the last level, and their frames are doubtful.
void decoder::hold_no_sound(float* samples, std::size_t count, float& last) {
    for (std::size_t i = 0; i < count; ++i) {
        const float x = samples[i];
        if (x != x) {
            samples[i] = last;
            add_doubt(frames_seen_ + i, frames_seen_ + i);
        } else {
            last = x;
        }
    }
}

void decoder::add_doubt(std::uint64_t first, std::uint64_t last) {
    if (doubt_count_ > 0) {
        doubt& newest = doubts_[(doubt_first_ + doubt_count_ - 1) % doubt_capacity];
        if (static_cast<double>(first) <= static_cast<double>(newest.last) + period_) {
            newest.last = std::max(newest.last, last);
            return;
        }
    }
    if (doubt_count_ == doubt_capacity) {
        // The oldest, long read past, makes room.
        doubt_first_ = (doubt_first_ + 1) % doubt_capacity;
        --doubt_count_;
    }
    doubts_[(doubt_first_ + doubt_count_) % doubt_capacity] = doubt{first, last};
    ++doubt_count_;
}

// Whether frames from to to (asked in order of time) come near a doubtful
// stretch: within a bit period, as the edge finder's means reach that far.
bool decoder::doubtful(double from, double to) {
    while (doubt_count_ > 0 &&
           static_cast<double>(doubts_[doubt_first_].last) + 2 * period_ < from) {
        doubt_first_ = (doubt_first_ + 1) % doubt_capacity;
        --doubt_count_;
    }
    for (std::size_t i = 0; i < doubt_count_; ++i) {
        const doubt& d = doubts_[(doubt_first_ + i) % doubt_capacity];
        if (static_cast<double>(d.first) - 2 * period_ <= to &&
            static_cast<double>(d.last) + 2 * period_ >= from) {
            return true;
        }
    }
    return false;
}

void decoder::split(const float* frames, std::size_t count) {
    const unsigned channels = std::max(1u, settings_.channels);
    if (settings_.channel == channel_choice::automatic) {
        if (how_ != reading::none) {
            for (std::size_t i = 0; i < count; ++i) {
                samples_[chosen_][i] = frames[i * channels + chosen_];
            }
            return;
        }
        for (std::size_t c = 0; c < lane_count_; ++c) {
            for (std::size_t i = 0; i < count; ++i) {
                samples_[c][i] = frames[i * channels + c];
            }
        }
    } else if (settings_.channel == channel_choice::mix) {
        const float scale = 1.0f / static_cast<float>(channels);
        for (std::size_t i = 0; i < count; ++i) {
            float sum = 0;
            for (unsigned c = 0; c < channels; ++c) {
                sum += frames[i * channels + c];
            }
            samples_[0][i] = sum * scale;
        }
    } else {
        const std::size_t c = report_.channel;
        for (std::size_t i = 0; i < count; ++i) {
            samples_[0][i] = frames[i * channels + c];
        }
    }
}

std::size_t decoder::feed(const float* frames, std::size_t count) {
    count = std::min(count, max_block);
    if (done_ || finished_ || count == 0) {
        frames_seen_ += count;
        return count;
    }
    split(frames, count);
    const std::size_t lane_index = settings_.channel == channel_choice::automatic ? chosen_ : 0;
    if (how_ == reading::none) {
        for (std::size_t c = 0; c < lane_count_; ++c) {
            hold_no_sound(samples_[c], count, lanes_[c].last_sound);
        }
    } else {
        hold_no_sound(samples_[lane_index], count, lanes_[lane_index].last_sound);
    }
    if (how_ == reading::none) {
        search(count);
    } else if (how_ == reading::edges) {
        lane& l = lanes_[lane_index];
        const std::size_t n = l.finder.find(samples_[lane_index], count, found_);
        if (ended_) {
            look_for_second_signal(found_, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                track_clock(found_[i]);
            }
        }
    } else {
        read_centres(samples_[lane_index], count, frames_seen_);
    }
    frames_seen_ += count;
    if (how_ == reading::edges && !ended_) {
        watch_for_end(frames_seen_);
    }
    return count;
}

// Stage 1 and 2: looking at every channel until one holds a signal.
void decoder::search(std::size_t count) {
    bool probes_done = true;
    std::size_t stop = count;
    for (std::size_t c = 0; c < lane_count_; ++c) {
        if (!lanes_[c].probed) {
            probe_centres(lanes_[c], count);
        }
        probes_done = probes_done && lanes_[c].probe_count == probe_bits;
    }
    if (probes_done && !lanes_[0].probed) {
        // Where the probes stopped: the frame after the last one they needed.
        const std::uint64_t needed = first_frame_of_bit(probe_bits - 1, period_) + 3;
        stop = needed > frames_seen_ ? static_cast<std::size_t>(needed - frames_seen_) : 0;
        stop = std::min(stop, count);
        if (choose_reading()) {
            read_centres(samples_[chosen_] + stop, count - stop, frames_seen_ + stop);
            return;
        }
    }
    for (std::size_t c = 0; c < lane_count_ && how_ == reading::none; ++c) {
        lane& l = lanes_[c];
        const std::size_t n = l.finder.find(samples_[c], count, found_);
        find_signal_edges(l, found_, n);
    }
}

void decoder::probe_centres(lane& l, std::size_t count) {
    const std::size_t c = static_cast<std::size_t>(&l - lanes_);
    const float* samples = samples_[c];
    for (std::size_t i = 0; i < count && l.probe_count < probe_bits; ++i) {
        const std::uint64_t frame = frames_seen_ + i;
        const float x = samples[i];
        l.history[frame & 7u] = x;
        if (frame > 0) {
            l.probe_variation += std::fabs(x - l.probe_previous);
        }
        l.probe_previous = x;
        ++l.probe_frames;
        if (static_cast<double>(frame) < period_) {
            l.probe_first_peak = std::max(l.probe_first_peak, std::fabs(x));
        }
        while (l.probe_count < probe_bits &&
               first_frame_of_bit(l.probe_count, period_) + 2 <= frame) {
            l.probe[l.probe_count] =
                centre_value(l.history, static_cast<double>(l.probe_count) * period_, frame);
            ++l.probe_count;
        }
    }
}

// Stage 2: a channel whose first bits sit at one level either side of rest,
// from its first sample on, is a digital copy, read at bit centres. The
// channel with the strongest such signal is read.
bool decoder::choose_reading() {
    std::size_t best = lane_count_;
    for (std::size_t c = 0; c < lane_count_; ++c) {
        lane& l = lanes_[c];
        l.probed = true;
        const std::size_t n = l.probe_count;
        if (n < 8 || l.probe_first_peak < copy_min_level) {
            continue;
        }
        float levels[probe_bits];
        for (std::size_t i = 0; i < n; ++i) {
            levels[i] = std::fabs(l.probe[i]);
        }
        std::nth_element(levels, levels + n / 2, levels + n);
        const float level = levels[n / 2];
        if (level < copy_min_level) {
            continue;
        }
        std::size_t steady = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const float v = std::fabs(l.probe[i]);
            steady += v >= 0.5f * level && v <= 1.5f * level;
        }
        // A constant level could be a recording's DC offset before its
        // signal: a copy is at a level no offset comes near, or goes both
        // ways.
        std::size_t positive = 0;
        for (std::size_t i = 0; i < n; ++i) {
            positive += l.probe[i] > 0;
        }
        const bool both_ways = positive > 0 && positive < n;
        const double bits_probed = static_cast<double>(l.probe_frames) / period_;
        const bool smooth =
            l.probe_variation <= copy_most_levels_per_bit * level * std::max(1.0, bits_probed);
        if (10 * steady >= 9 * n && smooth && (both_ways || level >= copy_level_one_way)) {
            l.copy = true;
            l.probe_level = level;
            if (best == lane_count_ || level > lanes_[best].probe_level) {
                best = c;
            }
        }
    }
    if (best == lane_count_) {
        return false;
    }
    lock_centres(best);
    return true;
}

void decoder::find_signal_edges(lane& l, const edge* found, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        l.edges[l.edge_next] = found[i];
        l.edge_next = (l.edge_next + 1) % lane::ring;
        l.edge_count = std::min(l.edge_count + 1, lane::ring);
        if (!l.probed) {
            continue;
        }
        double period = 0;
        std::size_t start = 0;
        if (l.edge_count >= acquire_edges && acquire(l, period, start)) {
            lock_edges(static_cast<std::size_t>(&l - lanes_), period, start);
            for (std::size_t j = i + 1; j < count; ++j) {
                track_clock(found[j]);
            }
            return;
        }
    }
}

namespace {

// The edge at logical index i (0 the oldest held) of a ring of edges.
template <typename Lane> const edge& held(const Lane& l, std::size_t i) {
    return l.edges[(l.edge_next + Lane::ring - l.edge_count + i) % Lane::ring];
}

} // namespace

// Whether the newest edges of a channel fit one bit clock near the nominal
// one: the runs between them all close to whole numbers of bits. If so, the
// bit period and the first edge of the signal (found by walking back over
// older edges that fit too) are stored.
bool decoder::acquire(lane& l, double& period, std::size_t& start) {
    const std::size_t window = std::min(l.edge_count, acquire_edges);
    if (window < acquire_edges_at_end) {
        return false;
    }
    const std::size_t first = l.edge_count - window;
    double gaps[acquire_edges] = {};
    for (std::size_t i = 0; i + 1 < window; ++i) {
        gaps[i] = held(l, first + i + 1).time - held(l, first + i).time;
        if (gaps[i] < 0.7 * period_ || gaps[i] > longest_fitted_run * period_) {
            return false;
        }
        if (held(l, first + i + 1).polarity == held(l, first + i).polarity) {
            return false;
        }
    }
    const std::size_t gap_count = window - 1;
    // Short runs first, whose count the speed cannot change, then longer.
    double t = period_;
    const double limits[] = {6, 24, 96, 400};
    for (double limit : limits) {
        double num = 0, den = 0;
        std::size_t used = 0;
        for (std::size_t i = 0; i < gap_count; ++i) {
            const double runs = gaps[i] / t;
            if (runs <= limit) {
                const double n = std::max(1.0, std::floor(runs + 0.5));
                num += gaps[i] * n;
                den += n * n;
                ++used;
            }
        }
        if (used < gap_count / 2 || den == 0) {
            return false;
        }
        t = num / den;
    }
    if (std::fabs(t / period_ - 1) > speed_range) {
        return false;
    }
    double squares = 0;
    std::size_t close = 0;
    for (std::size_t i = 0; i < gap_count; ++i) {
        const double runs = gaps[i] / t;
        const double off = runs - std::floor(runs + 0.5);
        squares += off * off;
        close += std::fabs(off) < 0.2;
    }
    if (squares / static_cast<double>(gap_count) > 0.15 * 0.15 || 5 * close < 4 * gap_count) {
        return false;
    }
    // The edges' usual height: none of them far below it. Then back to the
    // first edge of the signal.
    float heights[acquire_edges];
    for (std::size_t i = 0; i < window; ++i) {
        heights[i] = held(l, first + i).height;
    }
    std::nth_element(heights, heights + window / 2, heights + window);
    const float height = heights[window / 2];
    for (std::size_t i = 0; i < window; ++i) {
        if (held(l, first + i).height < 0.3f * height) {
            return false;
        }
    }
    std::size_t s = first;
    while (s > 0) {
        const edge& before = held(l, s - 1);
        const edge& after = held(l, s);
        const double gap = after.time - before.time;
        if (gap > end_silence_seconds * settings_.rate || before.height < 0.3f * height ||
            before.polarity == after.polarity ||
            held(l, first).time - before.time > walk_back_seconds * settings_.rate) {
            break;
        }
        const double runs = gap / t;
        if (runs < 0.7 || (runs < 64 && std::fabs(runs - std::floor(runs + 0.5)) > 0.3)) {
            break;
        }
        --s;
    }
    // Where the walk stopped: at rest (a second without an edge, or only
    // noise before), or at the start of the input, the signal starts here;
    // anywhere else, something before it was not read.
    clean_start_ = s == 0 ? l.edge_count < lane::ring : rest_before(l, s, height);
    period = t;
    start = s;
    full_height_ = height;
    return true;
}

// Whether the signal's first edge, s, comes after rest: no edge before it
// for a second, or only one the noise can make or one smaller than any the
// signal's (hum, a click). A weaker step that is neither may be the
// signal's true start: what lies between is not read.
bool decoder::rest_before(const lane& l, std::size_t s, float height) const {
    const edge& before = held(l, s - 1);
    const bool long_ago = held(l, s).time - before.time > end_silence_seconds * settings_.rate;
    const bool noise = before.height < noise_edge_ratio * before.noise ||
                       before.height < lowest_edge_fraction * height;
    return long_ago || noise;
}

// Too few edges to measure the speed by, but strong ones: the signal of a
// tape image made of a few long runs, such as one of zero bytes.
bool decoder::few_edges(lane& l, std::size_t& start) {
    if (l.edge_count < 2) {
        return false;
    }
    std::size_t s = l.edge_count - 1;
    float height = 0;
    for (std::size_t i = 0; i < l.edge_count; ++i) {
        height = std::max(height, held(l, i).height);
    }
    const auto strong = [&](const edge& e) {
        return e.height >= strong_edge_factor * e.noise && e.height >= 0.3f * height;
    };
    if (!strong(held(l, s))) {
        return false;
    }
    while (s > 0 && strong(held(l, s - 1)) && held(l, s - 1).polarity != held(l, s).polarity &&
           held(l, s).time - held(l, s - 1).time <= end_silence_seconds * settings_.rate) {
        --s;
    }
    // A longer signal whose edges would not fit a clock is no signal to
    // read without one.
    if (l.edge_count - s < 2 || l.edge_count - s >= acquire_edges) {
        return false;
    }
    // The first is taken for the step out of rest, half a full one.
    start = s;
    full_height_ = std::max(height, 2 * held(l, s).height);
    clean_start_ = s == 0 || rest_before(l, s, height);
    return true;
}

void decoder::lock_edges(std::size_t lane_index, double period, std::size_t start) {
    how_ = reading::edges;
    chosen_ = lane_index;
    if (settings_.channel == channel_choice::automatic) {
        report_.channel = static_cast<unsigned>(lane_index);
    }
    lane& l = lanes_[lane_index];
    clock_ = line_fit{};
    clock_.prior = period;
    l.finder.lock(full_height_, held(l, start).noise, clean_start_, held(l, start).before);
    for (std::size_t i = start; i < l.edge_count; ++i) {
        track_clock(held(l, i));
    }
}

// Stage 3 and 4 for a recording: each edge ends a run, whose length in bit
// periods is read from the clock, and moves the clock on.
void decoder::track_clock(const edge& e) {
    if (report_.how == reading::none) {
        report_.how = reading::edges;
        start_time_ = e.time;
        last_edge_time_ = e.time;
        last_edge_height_ = e.height;
        last_polarity_ = e.polarity;
        clock_.sw = 1;
        clock_.prior_weight = prior_weight;
        if (!clean_start_ || e.height > rest_edge_fraction * full_height_) {
            add_place(place_kind::starts_inside, 0, 0, e.time / settings_.rate, 0);
        }
        return;
    }
    // Measured from the last edge itself, whose time is known far better
    // than the line follows the wow and flutter.
    count_run((e.time - last_edge_time_) / current_period(), e);
}

double decoder::current_period() const {
    double offset = 0, slope = 0;
    clock_.solve(offset, slope);
    return slope;
}

void decoder::count_run(double length, const edge& e) {
    double whole = std::floor(length + 0.5);
    const double off = length - whole;
    const double tolerance =
        whole <= surely_counted_run
            ? whole_tolerance
            : whole_tolerance * std::max(0.0, (longest_certain_run - whole) /
                                                  (longest_certain_run - surely_counted_run));
    bool certain = std::fabs(off) <= tolerance && whole < longest_certain_run;
    place_kind kind = whole > longest_certain_run || std::fabs(off) <= whole_tolerance
                          ? place_kind::run_too_long
                          : place_kind::run_not_whole;
    if (whole < 1) {
        whole = 1;
        certain = false;
        kind = place_kind::edges_too_close;
    }
    if (speed_unknown_ && whole > speed_unknown_run) {
        // Without the speed, only short runs can be counted for sure.
        certain = false;
        kind = place_kind::run_too_long;
    }
    if (e.near > near_miss) {
        // A step towards the level of this edge came before it, too small to
        // be an edge: perhaps a short pulse that the band limit smoothed
        // away.
        certain = false;
        kind = place_kind::weak_edges;
    }
    if (e.polarity == last_polarity_) {
        // An edge between them was missed.
        certain = false;
        kind = place_kind::run_not_whole;
    }
    if (e.against > against_step * full_height_) {
        certain = false;
        kind = place_kind::weak_edges;
    }
    // Edges unlike the others: the run before such an edge is uncertain
    // unless the signal ends there, and the run after it is.
    const float ratio = full_height_ > 0 ? e.height / full_height_ : 1.0f;
    const bool odd = ratio < odd_low || ratio > odd_high;
    if (odd_pending_) {
        if (odd_listed_later_) {
            add_place(place_kind::odd_edge, odd_first_bit_, odd_last_bit_, odd_seconds_,
                      odd_ratio_);
        }
        odd_pending_ = false;
        if (certain) {
            certain = false;
            kind = place_kind::odd_edge;
        }
    }
    if (e.collapsed || doubtful(last_edge_time_, e.time)) {
        certain = false;
        kind = place_kind::dropout;
    }
    const auto run = static_cast<std::uint64_t>(whole);
    if (!certain) {
        add_place(kind, bit_count_, bit_count_ + run - 1, last_edge_time_ / settings_.rate,
                  kind == place_kind::odd_edge ? odd_ratio_ : length);
    }
    if (odd) {
        odd_pending_ = true;
        odd_listed_later_ = certain;
        odd_first_bit_ = bit_count_;
        odd_last_bit_ = bit_count_ + run - 1;
        odd_seconds_ = e.time / settings_.rate;
        odd_ratio_ = ratio;
    }
    put_bits(last_polarity_ > 0, run);

    // The clock: this edge joins the fit. An uncertain run moves the line
    // onto this edge, keeping its slope.
    double offset = 0, slope = 0;
    clock_.solve(offset, slope);
    const double dt = e.time - last_edge_time_;
    if (!certain) {
        const double miss = dt - slope * whole;
        clock_.st += miss * clock_.sw;
        clock_.sbt += miss * clock_.sb;
    }
    clock_.move_origin(whole, dt);
    clock_.scale(std::max(std::pow(forget_per_bit, whole), least_memory));
    clock_.sw += 1;

    if (certain && e.residual_count > 0) {
        residual_sum_ += e.residual;
        residual_count_ += e.residual_count;
    }
    last_edge_time_ = e.time;
    last_edge_height_ = e.height;
    last_polarity_ = e.polarity;
    if (e.height > 0.6f * full_height_) {
        full_height_ += (e.height - full_height_) * 0.0625f;
    }
    signal_peak_ = std::max(signal_peak_, e.peak);
}

void decoder::watch_for_end(std::uint64_t now) {
    if (static_cast<double>(now) - last_edge_time_ > end_silence_seconds * settings_.rate) {
        end_edges(false);
    }
}

// The signal has ended at its last edge: a return to rest, half a full
// edge, unless the input stopped inside the signal.
void decoder::end_edges(bool at_end_of_input) {
    ended_ = true;
    // A return to rest too weak for the threshold, after a full edge: the
    // step that turned back below it is the last edge.
    edge weak;
    if (bit_count_ > 0 && last_edge_height_ >= rest_edge_fraction * full_height_ &&
        lanes_[chosen_].finder.weak_edge(weak) && weak.height >= weak_rest_edge * full_height_ &&
        weak.time > last_edge_time_) {
        count_run((weak.time - last_edge_time_) / current_period(), weak);
    }
    const bool to_rest = bit_count_ > 0 && last_edge_height_ < rest_edge_fraction * full_height_;
    if (odd_pending_ && odd_listed_later_ && !to_rest) {
        add_place(place_kind::odd_edge, odd_first_bit_, odd_last_bit_, odd_seconds_, odd_ratio_);
    }
    odd_pending_ = false;
    if (!to_rest) {
        add_place(place_kind::ends_inside, bit_count_ == 0 ? 0 : bit_count_ - 1, bit_count_,
                  last_edge_time_ / settings_.rate, 0);
        // The bits of the last run are not known: the last level, at least.
        if (bit_count_ == 0) {
            put_bits(last_polarity_ > 0, 1);
        }
    }
    report_.end_seconds = last_edge_time_ / settings_.rate;
    if (at_end_of_input) {
        return;
    }
    lane& l = lanes_[chosen_];
    l.finder.unlock();
    l.edge_count = 0;
    l.edge_next = 0;
}

void decoder::look_for_second_signal(const edge* found, std::size_t count) {
    lane& l = lanes_[chosen_];
    const double saved_height = full_height_;
    for (std::size_t i = 0; i < count && !done_; ++i) {
        l.edges[l.edge_next] = found[i];
        l.edge_next = (l.edge_next + 1) % lane::ring;
        l.edge_count = std::min(l.edge_count + 1, lane::ring);
        double period = 0;
        std::size_t start = 0;
        if (l.edge_count >= acquire_edges && acquire(l, period, start)) {
            const edge& first = held(l, start);
            report_.second_signal = true;
            report_.second_signal_seconds = first.time / settings_.rate;
            const bool full_edge = first.height > rest_edge_fraction * full_height_;
            const bool rest_before = last_edge_height_ < rest_edge_fraction * saved_height;
            if (full_edge || !rest_before) {
                // Perhaps no silence but one long run: the bits after it are
                // not read, and that is not certain.
                add_place(place_kind::gap, bit_count_ == 0 ? 0 : bit_count_ - 1, bit_count_,
                          last_edge_time_ / settings_.rate,
                          (first.time - last_edge_time_) / settings_.rate);
            }
            done_ = true;
        }
    }
    full_height_ = static_cast<float>(saved_height);
}

// Stage 3 and 4 for a digital copy: bit k at k/4800 s from the first sample.

void decoder::lock_centres(std::size_t lane_index) {
    how_ = reading::centres;
    report_.how = reading::centres;
    chosen_ = lane_index;
    if (settings_.channel == channel_choice::automatic) {
        report_.channel = static_cast<unsigned>(lane_index);
    }
    lane& l = lanes_[lane_index];
    level_ = l.probe_level;
    next_bit_ = 0;
    for (std::size_t i = 0; i < l.probe_count && !ended_; ++i) {
        centre_peak_ = std::max(centre_peak_, std::fabs(l.probe[i]));
        centre_bit(l.probe[i], doubtful(static_cast<double>(i) * period_ - 1,
                                        static_cast<double>(i) * period_ + 2));
    }
}

void decoder::read_centres(const float* samples, std::size_t count, std::uint64_t first) {
    lane& l = lanes_[chosen_];
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t frame = first + i;
        const float x = samples[i];
        if (ended_) {
            if (!done_ && std::fabs(x) >= 0.5f * level_) {
                report_.second_signal = true;
                report_.second_signal_seconds = static_cast<double>(frame) / settings_.rate;
                done_ = true;
            }
            continue;
        }
        l.history[frame & 7u] = x;
        centre_peak_ = std::max(centre_peak_, std::fabs(x));
        while (!ended_ && first_frame_of_bit(next_bit_, period_) + 2 <= frame) {
            const double at = static_cast<double>(next_bit_) * period_;
            centre_bit(centre_value(l.history, at, frame), doubtful(at - 1, at + 2));
        }
    }
}

// At the end of the input: the bits up to its last frame, their last
// neighbours standing in for those beyond it.
void decoder::finish_centres() {
    if (ended_) {
        return;
    }
    const lane& l = lanes_[chosen_];
    const std::uint64_t bits =
        static_cast<std::uint64_t>(std::floor(static_cast<double>(frames_seen_) / period_ + 0.5));
    const std::uint64_t last = frames_seen_ - 1;
    while (!ended_ && next_bit_ < bits) {
        const double at = static_cast<double>(next_bit_) * period_;
        centre_bit(centre_value(l.history, at, last), doubtful(at - 1, at + 2));
    }
    if (!ended_) {
        flush_weak(true);
        end_centres();
    }
}

void decoder::centre_bit(float value, bool doubt) {
    const float strength = std::fabs(value);
    if (strength >= weak_fraction * level_ && !doubt) {
        if (weak_count_ > 0) {
            flush_weak(false);
        }
        put_bit((value > 0) != settings_.invert);
        if (strength >= 0.5f * level_) {
            level_ += (strength - level_) * (1.0f / 32);
            const double residual = strength - level_;
            residual_sum_ += residual * residual;
            ++residual_count_;
        }
        report_.end_seconds = static_cast<double>(next_bit_ + 1) * period_ / settings_.rate;
    } else {
        if (weak_count_ == 0) {
            weak_first_bit_ = next_bit_;
            weak_min_ = 1;
            weak_last_real_ = 0;
        }
        if (value > 0) {
            weak_[weak_count_ / 8] |= static_cast<unsigned char>(0x80u >> (weak_count_ % 8));
        } else {
            weak_[weak_count_ / 8] &= static_cast<unsigned char>(~(0x80u >> (weak_count_ % 8)));
        }
        ++weak_count_;
        if (strength >= rest_fraction * level_ || doubt) {
            weak_last_real_ = weak_count_;
        }
        weak_min_ = std::min(weak_min_, doubt ? 0.0 : static_cast<double>(strength / level_));
        if (weak_count_ == weak_capacity) {
            // A second at rest: the signal has ended.
            flush_weak(true);
            end_centres();
        }
    }
    ++next_bit_;
}

// The weak bits held back: inside the signal they are read as they are, and
// uncertain; at its end, those at rest are not bits at all.
void decoder::flush_weak(bool as_end) {
    const std::size_t n = as_end ? weak_last_real_ : weak_count_;
    if (n > 0) {
        add_place(place_kind::weak_bits, bit_count_, bit_count_ + n - 1,
                  static_cast<double>(weak_first_bit_) * period_ / settings_.rate, weak_min_);
        for (std::size_t i = 0; i < n; ++i) {
            put_bit(((weak_[i / 8] >> (7 - i % 8)) & 1u) != settings_.invert);
        }
        report_.end_seconds = static_cast<double>(weak_first_bit_ + n) * period_ / settings_.rate;
    }
    weak_count_ = 0;
    weak_last_real_ = 0;
}

void decoder::end_centres() {
    ended_ = true;
}

// Output.

void decoder::put_bit(bool level) {
    partial_ = (partial_ << 1) | (level ? 1u : 0u);
    ++bit_count_;
    if (++partial_bits_ == 8) {
        if (out_size_ < sizeof out_) {
            out_[out_size_++] = static_cast<unsigned char>(partial_);
        }
        partial_ = 0;
        partial_bits_ = 0;
    }
}

void decoder::put_bits(bool level, std::uint64_t count) {
    const bool bit = level != settings_.invert;
    for (std::uint64_t i = 0; i < count; ++i) {
        put_bit(bit);
    }
}

void decoder::add_place(place_kind kind, std::uint64_t first_bit, std::uint64_t last_bit,
                        double seconds, double measured) {
    const std::uint64_t first_byte = first_bit / 8;
    const std::uint64_t last_byte = std::max(first_bit, last_bit) / 8;
    if (report_.uncertain > 0 && report_.listed > 0 && report_.listed == report_.uncertain) {
        uncertain_place& last = report_.places[report_.listed - 1];
        if (last.kind == kind && first_byte <= last.last_byte + 1) {
            last.last_byte = std::max(last.last_byte, last_byte);
            return;
        }
    }
    ++report_.uncertain;
    if (report_.listed < max_listed_places) {
        uncertain_place& place = report_.places[report_.listed++];
        place.first_byte = first_byte;
        place.last_byte = last_byte;
        place.seconds = seconds;
        place.kind = kind;
        place.measured = measured;
    }
}

void decoder::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (how_ == reading::none && frames_seen_ > 0) {
        // A short input: the probes take what there is, then the edges may
        // be fewer than usual.
        const std::uint64_t bits = static_cast<std::uint64_t>(
            std::floor(static_cast<double>(frames_seen_) / period_ + 0.5));
        for (std::size_t c = 0; c < lane_count_; ++c) {
            lane& l = lanes_[c];
            if (l.probed) {
                continue;
            }
            while (l.probe_count < probe_bits && l.probe_count < bits) {
                l.probe[l.probe_count] = centre_value(
                    l.history, static_cast<double>(l.probe_count) * period_, frames_seen_ - 1);
                ++l.probe_count;
            }
        }
        if (!lanes_[0].probed && choose_reading()) {
            // Read below.
        } else {
            for (std::size_t c = 0; c < lane_count_ && how_ == reading::none; ++c) {
                double period = 0;
                std::size_t start = 0;
                if (acquire(lanes_[c], period, start)) {
                    lock_edges(c, period, start);
                } else if (few_edges(lanes_[c], start)) {
                    speed_unknown_ = true;
                    lock_edges(c, period_, start);
                }
            }
        }
    }
    if (how_ == reading::centres) {
        finish_centres();
    } else if (how_ == reading::edges && !ended_) {
        end_edges(true);
    }
    if (how_ != reading::none) {
        complete_report();
    }
}

void decoder::cut_short(std::uint64_t received, std::uint64_t expected) {
    if (report_.cut_short) {
        return;
    }
    report_.cut_short = true;
    report_.cut_received = received;
    report_.cut_expected = expected;
    ++report_.uncertain;
}

void decoder::complete_report() {
    report_.bits = bit_count_;
    if (partial_bits_ > 0) {
        add_place(place_kind::partial_byte, bit_count_ - 1, bit_count_ - 1, report_.end_seconds,
                  static_cast<double>(partial_bits_));
        const unsigned missing = 8 - partial_bits_;
        if (out_size_ < sizeof out_) {
            out_[out_size_++] = static_cast<unsigned char>(partial_ << missing);
        }
        partial_ = 0;
        partial_bits_ = 0;
    }
    report_.bytes = (bit_count_ + 7) / 8;
    const double rate = settings_.rate;
    float peak = 0;
    if (how_ == reading::edges) {
        report_.start_seconds = start_time_ / rate;
        const double duration = last_edge_time_ - start_time_;
        if (bit_count_ > 0 && duration > 0) {
            report_.speed = static_cast<double>(bit_count_) * period_ / duration - 1;
        }
        peak = signal_peak_;
        const edge_finder& finder = lanes_[chosen_].finder;
        if (residual_count_ > 0) {
            // The noise about the levels of the runs read.
            const double amplitude = full_height_ / 2.0;
            const double variance = residual_sum_ / static_cast<double>(residual_count_);
            report_.snr_known = true;
            report_.snr_db = variance > 0 ? 10 * std::log10(amplitude * amplitude / variance) : 99;
        } else if (finder.rest_measured()) {
            const double amplitude = full_height_ / 2.0;
            const double variance = finder.rest_variance();
            report_.snr_known = true;
            report_.snr_db = variance > 0 ? 10 * std::log10(amplitude * amplitude / variance) : 99;
        }
    } else {
        report_.start_seconds = 0;
        peak = centre_peak_;
        if (residual_count_ > 0) {
            const double variance = residual_sum_ / static_cast<double>(residual_count_);
            report_.snr_known = true;
            report_.snr_db = variance > 0 ? 10 * std::log10(level_ * level_ / variance) : 99;
        }
    }
    report_.snr_db = std::min(99.0, report_.snr_db);
    report_.level_dbfs = peak > 0 ? 20 * std::log10(peak) : -200;
}

// Stage 5: the report, as text.

namespace {

struct text_out {
    char* at;
    std::size_t capacity;
    std::size_t length = 0;

    template <typename... Args> void line(const char* format, Args... args) {
        char piece[512];
        const int n = std::snprintf(piece, sizeof piece, format, args...);
        if (n <= 0 || capacity == 0) {
            return;
        }
        std::size_t size = std::min(static_cast<std::size_t>(n), sizeof piece - 1);
        size = std::min(size, capacity - 1 - length);
        std::memcpy(at + length, piece, size);
        length += size;
        at[length] = '\0';
    }
};

void describe_place(text_out& out, const uncertain_place& place) {
    const double m = place.measured;
    switch (place.kind) {
    case place_kind::run_not_whole:
        out.line("a run of %.2f bit periods, not a whole number\n", m);
        break;
    case place_kind::run_too_long:
        out.line("a run of %.2f bit periods, too long to count for sure\n", m);
        break;
    case place_kind::edges_too_close:
        out.line("two edges %.2f bit periods apart, closer than a bit\n", m);
        break;
    case place_kind::weak_edges:
        out.line("a run of %.2f bit periods with a step inside it too weak to be sure of\n", m);
        break;
    case place_kind::weak_bits:
        out.line("bits too weak to read (down to %.0f%% of the signal's level)\n", 100 * m);
        break;
    case place_kind::starts_inside:
        out.line("%s\n", "the input starts inside the signal: what came before is missing");
        break;
    case place_kind::ends_inside:
        out.line("%s\n", "the signal stops without returning to rest");
        break;
    case place_kind::gap:
        out.line("no edge for %.1f s: the signal after it is not read\n", m);
        break;
    case place_kind::partial_byte:
        out.line("the last byte has only %.0f bits, completed with zeros\n", m);
        break;
    case place_kind::dropout:
        out.line("%s\n", "a dropout: no sound, or the signal far below its level");
        break;
    case place_kind::odd_edge:
        out.line("an edge %.0f%% as high as those around it\n", 100 * m);
        break;
    }
}

} // namespace

std::size_t format_report(const decoder_report& report, const decoder_settings& settings,
                          char* text, std::size_t capacity) {
    text_out out{text, capacity};
    if (capacity > 0) {
        text[0] = '\0';
    }
    if (settings.channels == 1) {
        out.line("Read: %u Hz, mono\n", static_cast<unsigned>(settings.rate));
    } else if (report.mixed) {
        out.line("Read: %u Hz, %u channels mixed\n", static_cast<unsigned>(settings.rate),
                 settings.channels);
    } else {
        static const char* const names[] = {"left", "right"};
        if (report.channel < 2) {
            out.line("Read: %u Hz, %s channel of %u\n", static_cast<unsigned>(settings.rate),
                     names[report.channel], settings.channels);
        } else {
            out.line("Read: %u Hz, channel %u of %u\n", static_cast<unsigned>(settings.rate),
                     report.channel + 1, settings.channels);
        }
    }
    if (report.how == reading::none) {
        out.line("%s", "No signal found\n");
        return out.length;
    }
    out.line("Reading: %s\n", report.how == reading::centres
                                  ? "a digital copy, each bit at its centre"
                                  : "a recording, from its edges");
    out.line("Signal: from %.3f s to %.3f s\n", report.start_seconds, report.end_seconds);
    if (report.snr_known && report.snr_db >= 90) {
        out.line("Level: %.1f dBFS peak, signal to noise over 90 dB\n", report.level_dbfs);
    } else if (report.snr_known) {
        out.line("Level: %.1f dBFS peak, signal to noise about %.0f dB\n", report.level_dbfs,
                 report.snr_db);
    } else {
        out.line("Level: %.1f dBFS peak, signal to noise not measured\n", report.level_dbfs);
    }
    if (report.how == reading::centres) {
        out.line("%s", "Speed: exact, as in any digital copy\n");
    } else {
        out.line("Speed: %+.1f%% against nominal\n", 100 * report.speed);
    }
    if (settings.invert) {
        out.line("%s", "Polarity: inverted, as --invert asks\n");
    } else {
        out.line("%s",
                 "Polarity: as recorded; a chain that inverts gives the complement: --invert\n");
    }
    out.line("Bytes: %llu (%llu bits)\n", static_cast<unsigned long long>(report.bytes),
             static_cast<unsigned long long>(report.bits));
    if (report.uncertain == 0) {
        out.line("%s", "Uncertain places: none\n");
    } else {
        out.line("Uncertain places: %llu\n", static_cast<unsigned long long>(report.uncertain));
        for (std::size_t i = 0; i < report.listed; ++i) {
            const uncertain_place& place = report.places[i];
            if (place.last_byte > place.first_byte) {
                out.line("  bytes %llu to %llu at %.3f s: ",
                         static_cast<unsigned long long>(place.first_byte),
                         static_cast<unsigned long long>(place.last_byte), place.seconds);
            } else {
                out.line("  byte %llu at %.3f s: ",
                         static_cast<unsigned long long>(place.first_byte), place.seconds);
            }
            describe_place(out, place);
        }
        const std::uint64_t unlisted =
            report.uncertain - report.listed - (report.cut_short ? 1 : 0);
        if (unlisted > 0) {
            out.line("  and %llu more\n", static_cast<unsigned long long>(unlisted));
        }
    }
    if (report.cut_short) {
        out.line("  the WAV ends before its data: %llu of %llu bytes\n",
                 static_cast<unsigned long long>(report.cut_received),
                 static_cast<unsigned long long>(report.cut_expected));
    }
    if (report.second_signal) {
        out.line("Second signal: from %.3f s, not read\n", report.second_signal_seconds);
    }
    return out.length;
}
