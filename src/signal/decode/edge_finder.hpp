// SPDX-License-Identifier: MIT
// The decoder's front end: the edges of one channel, the noise and rest
// level before the signal, and the marks of a dropout inside it.
#ifndef BITPULSE_EDGE_FINDER_HPP
#define BITPULSE_EDGE_FINDER_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>

// However long a run, no edge of the signal is smaller than this fraction
// of a full one: a smaller step is noise, hum or a click.
constexpr float lowest_edge_fraction = 0.15f;
// An edge's height against the full one: outside these, the edge is odd (a
// return to rest, the edge of a dropout, a codec's spurious pulse), and the
// runs either side of it uncertain. A return to rest is half a full edge.
constexpr float odd_low = 0.7f;
constexpr float odd_high = 1.6f;

// Plain data, unset until written (the decoder's rings of edges are large, and
// what it never fills stays untouched): the edge finder sets every field of
// an edge it finds, and edge e{} is all zero.
struct edge {
    double time; // in frames from the first, to a fraction of a frame
    // Its time again, as the centre of the step's peak above half its
    // height: a band-limited step's peak is broad, and its centre is found
    // from all of it, with less of the noise than from its top (but over
    // the upsampler's frames, its top: see top_only_).
    double centre;
    float height;    // the step, in full-scale units
    float peak;      // the largest level away from rest since the edge before
    int polarity;    // +1 rising, -1 falling
    float noise;     // the threshold the noise set when it was found
    float near;      // the largest step towards it before it, against the threshold
    float near_step; // that step, in full-scale units
    float against;   // the largest step against it before it, in full-scale units
    bool collapsed;  // the level fell away inside the run before it: a dropout
    bool clipped;    // the run before it held at full scale 1.5 bits on end: clipped
    float before;    // the level before it
    // Before the lock, the mean level from one and a half to half a bit
    // before it, clear of its rise (the level before, the older of the two
    // means, holds part of a band-limited step): where the signal starts
    // from rest, the rest. After the lock, the level before.
    float rest;
    // Before the lock, the mean levels one and three bits further back
    // still (from two and a half to one and a half, and from four and a
    // half to three and a half bits before it), as rest is measured: where
    // the signal starts with a bit whose step out of rest was too weak to
    // find, rest, then that bit, then this edge. After the lock, rest.
    float rest_back1;
    float rest_back3;
    // The samples of the run before it, away from both its edges, against
    // the straight line that fits them best: the noise, measured against
    // the bits as read.
    double residual; // the sum of the squares
    std::uint32_t residual_count;
    // The largest rise of the level, a bit's mean against that two bits
    // before, inside the run before it, the way the edge that began the run
    // went, in full-scale units. AC coupling only lets a run's level fall
    // back towards rest: a rise is the end of a dropout, or a pulse missed.
    float rise;
    // The largest such rise that is no notch (the level a bit before the
    // low bit already where the rise took it): a dropout's end.
    float lasting_rise;
};

// The edges of one channel, found by a difference of two short means: a step
// of the signal gives a peak, whose height is the step and whose place is
// the edge's time, whatever the level was before it (which AC coupling lets
// drift). Edges alternate in direction; the threshold follows the edges'
// heights, and before the signal, the noise.
class edge_finder {
  public:
    // Starts on samples period frames a bit; factor is that of the
    // upsampler before it (1: the frames of the recording as they are).
    void start(double period, unsigned factor = 1);
    // Takes the next count samples; stores the edges found at out (at most
    // max_edges_per_block) and returns how many.
    std::size_t find(const float* samples, std::size_t count, edge* out);
    // Locks onto a signal whose edges are height high: alternation becomes
    // strict, and the threshold follows the signal.
    // The rest level, rest, is known when the signal was seen to start
    // from it: then a dropout is a level that falls back to it.
    void lock(float height, float noise, bool rest_known, float rest);
    // Back to looking for a signal: thresholds from the noise.
    void unlock();
    // The noise of the rest: the variance of the samples, and whether any
    // was measured.
    double rest_variance() const {
        return rest_variance_;
    }
    bool rest_measured() const {
        return rest_blocks_ > 0;
    }
    // How far the level has since the last edge both risen and fallen, as
    // an edge's rise, and the noise's threshold: what follows the signal's
    // end is rest only if it moves both ways no more than the noise. (AC
    // coupling brings the level back to rest after the last edge, one way.)
    float swing_since_edge() const {
        return static_cast<float>(std::min(rise_max_, fall_max_));
    }
    // The level of rest, where the signal was seen to start from it.
    bool rest_known() const {
        return rest_known_;
    }
    double rest_level() const {
        return rest_level_;
    }
    float noise_threshold() const {
        return static_cast<float>(std::max(floor_, noise_threshold_));
    }
    // The largest step since the last edge that stayed below the threshold,
    // as an edge in the direction wanted next; false if there was none.
    // With any_way, where no direction was wanted (before the lock), the
    // largest the other way from the last edge.
    bool weak_edge(edge& out, bool any_way = false) const;
    // The largest step the other way from the last edge found in the three
    // bits after it, in full-scale units, whatever the threshold: a band's
    // ringing, or the level the edge left falling away; and that edge's
    // time (the caller may have taken a later one for noise).
    double step_back() const {
        return step_back_;
    }
    double last_edge_time() const {
        return last_time_;
    }

    static constexpr std::size_t max_edges_per_block = 4096;

  private:
    void end_noise_block();
    void judge_levels(double before);
    void fit_residual(double until, edge& e);
    double peak_centre(std::uint64_t at) const;
    std::uint64_t due_frame(std::uint64_t end) const;
    [[gnu::noinline]] void measure_rest(std::uint64_t at, edge& e) const;
    double level_back(std::uint64_t at, std::size_t bits_back = 0) const;
    double held_level(std::uint64_t at) const;

    // The samples, and the two means whose difference shows a step.
    static constexpr std::size_t ring_size = 256; // more than 2 * half_ for 384 kHz
    std::uint64_t seen_ = 0;
    std::size_t half_ = 1;
    double inv_half_ = 1;
    double newer_ = 0; // sum of the newest half_ samples
    double older_ = 0; // sum of the half_ before them
    double period_ = 10;
    // The peak being followed.
    double best_ = 0, left_ = 0, right_ = 0;
    double best_older_ = 0; // the sum of the samples before the step, at its peak
    std::uint64_t best_at_ = 0;
    double previous_ = 0;
    double near_ = 0; // the largest step towards the wanted direction since the last edge
    double rise_ = 0; // the step towards it now
    std::uint64_t rise_at_ = 0, near_at_ = 0;
    double rise_height_ = 0, near_height_ = 0;
    // Before the lock, the largest step the other way from the last edge
    // since it, and where.
    double back_height_ = 0;
    std::uint64_t back_at_ = 0;
    // The largest step the other way from the last edge in the bits after
    // it, until which frame, and that edge's time.
    double step_back_ = 0;
    std::uint64_t step_back_until_ = 0;
    double last_time_ = 0;
    double lowest_ = 0;
    std::uint64_t last_edge_at_ = 0;
    double threshold_ = 0;
    double decay_ = 1;
    double floor_ = 0;
    // A step the way the last edge went, once its tail has passed.
    double against_ = 0;
    // The level in the first bits after an edge, a bit at a time, against
    // the rest level: a dropout makes it fall away faster than any AC
    // coupling. Each bit's level is judged once no edge can have begun
    // inside it.
    double rest_level_ = 0;
    double level_sum_ = 0;
    std::size_t level_fill_ = 0;
    double first_level_ = 0;
    // Where the run started held at full scale, the clip's level against
    // rest; 0 where it did not.
    double held_from_edge_ = 0;
    double young_sum_ = 0; // the levels of its bits judged so far, added up
    // The last bit of this run judged, and its level's fraction.
    unsigned previous_bit_ = 0;
    double previous_fraction_ = 0;
    static constexpr unsigned most_pending = 8;
    double pending_level_[most_pending] = {};
    std::uint64_t pending_end_[most_pending] = {};
    // The level of the run a bit at a time, from one and a half bits after
    // its edge: the last three bits' means and the largest rise.
    std::uint64_t rise_from_ = 0;
    double rise_sum_ = 0;
    std::size_t rise_fill_ = 0;
    double rise_means_[3] = {};
    unsigned rise_bits_ = 0;
    double rise_max_ = 0;
    double lasting_rise_max_ = 0;
    double fall_max_ = 0;
    // What the level does k bits after an edge, learnt: its mean and mean
    // deviation, as a fraction of the level the edge left.
    struct level_stats {
        double mean = 1, deviation = 0;
        std::uint32_t count = 0;
    };
    level_stats stats_[8];
    // The samples two bits behind, from a bit after the last edge:
    // sums for a line fit, the frame numbers from the first of them.
    std::uint64_t fit_first_ = 0;
    struct line_sums {
        double n = 0, t = 0, x = 0, tt = 0, tx = 0, xx = 0;
    } fit_;
    std::size_t fit_delay_ = 1;
    std::uint64_t fit_from_ = 0;    // the first frame whose mean is fitted
    std::uint64_t levels_from_ = 0; // the first frame of the levels judged
    std::size_t level_window_ = 1;  // frames a bit, rounded up
    // Frames after an edge, rounded up, to where the noise's fit (less its
    // delay), the levels and the rises of the run after it are measured.
    std::uint64_t fit_after_ = 0, levels_after_ = 0, rise_after_ = 0;
    double delayed_sum_ = 0;
    // Noise: the size of the differences, block by block; and the variance
    // of the samples in blocks without an edge.
    static constexpr std::size_t noise_block = 64;
    double block_x_ = 0, block_xx_ = 0;
    std::size_t block_fill_ = 0;
    std::uint64_t block_count_ = 0;
    double noise_deviation_ = 0;
    double noise_threshold_ = 0;
    double rest_variance_ = 0;
    std::uint64_t rest_blocks_ = 0;

    // The samples, held as doubles: each is added to three sums.
    double ring_[ring_size] = {};
    // The differences of the means, by frame, whole: a peak's centre takes
    // them as floats, and a double is stored in one instruction.
    double d_ring_[ring_size] = {};
    float block_d_[noise_block] = {};
    unsigned pending_index_[most_pending] = {}; // the bit after the edge
    unsigned level_windows_ = 0;
    unsigned pending_count_ = 0;
    int peak_polarity_ = 0;
    // Edge direction wanted next: 0 either, +1 or -1.
    int wanted_ = 0;
    int last_polarity_ = 0;
    double last_height_ = 0; // the height of the last edge
    float height_ = 0;
    float peak_level_ = 0;
    // Frames at full scale on end, now and at most since the last edge, and
    // the fewest on end that make a run clipped.
    std::uint32_t full_scale_frames_ = 0, held_frames_ = 0;
    std::uint32_t clipped_frames_ = 1;
    // The fewest on end, from an edge, that hold a run at the clip.
    std::uint32_t start_held_frames_ = 1;

    // An edge's centre is the top of its peak: over the upsampler's frames
    // the means are so wide (0.7 of a bit) that the peaks of a single bit's
    // two edges overlap, each cutting into the other's side above half its
    // height, and the centres found there draw the bit apart (read 1.3 bits
    // long through a deck's head loss at 8000 Hz), where the tops hardly
    // move. In the sweep's short tapes, exact reads rise from 1332 to 1386
    // of 1500, most of them at 8000 Hz.
    bool top_only_ = false;
    bool in_peak_ = false;
    bool right_pending_ = false;
    bool first_level_judged_ = false;
    bool collapsing_ = false;
    bool clipped_seen_ = false; // some run so far was clipped at full scale
    bool bounded_ = false;      // this run's level is judged by the coupling's bounds
    bool rest_known_ = false;
    bool against_armed_ = false;
    bool locked_ = false;
    bool any_edge_ = false;
    bool block_had_edge_ = false;
};

#endif
