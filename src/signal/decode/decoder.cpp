// SPDX-License-Identifier: MIT
#include "signal/decode/decoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Finding the signal.
constexpr std::size_t acquire_edges = 32; // edges that must fit one bit clock
constexpr std::size_t acquire_edges_at_end = 8;
// A tentative band-limited verdict is asked again after this many more
// frames (a few bits at 44.1 kHz), not at every edge.
constexpr std::size_t band_retest_frames = 64;
constexpr double longest_fitted_run = 400; // bit periods
constexpr double speed_range = 0.09;       // tape speed searched, either way
constexpr double walk_back_seconds = 8;    // how far before the fitting edges the start may be
// Walking back to the start: how far off a whole number of bits a run (or
// an edge's place on the grid) may be; an edge this near its place is a
// new anchor for the grid; the grid is not trusted farther than this many
// bits from its anchor (a deck's wow of 0.5% moves it by 0.1 bit there).
constexpr double walk_back_tolerance = 0.3;
constexpr double grid_anchor_tolerance = 0.1;
constexpr double grid_walk_bits = 64;
// Edges below this fraction of the signal's, between two of its edges and
// within this many bit periods of the later one, are a codec's ringing or
// pre-echo, not the signal's: a reading locked to the signal, whose
// threshold is 0.4 of its edges, does not see them.
constexpr float weak_inside_fraction = 0.3f;
constexpr double ringing_reach = 64;
// Runs this short, at any speed in the range, count the same: a clock is
// fitted to them first. A signal with fewer of them is fitted from its
// shortest run.
constexpr double shortest_fitted_runs = 6;
// A digital copy's clock is nominal to a few parts in a million; within
// this, the speed is taken as exact when fitting a clock to long runs.
constexpr double exact_clock = 0.001;
// Read from its edges, a copy of bitpulse-play's file is a digital copy at
// an exact clock: its speed nominal to within exact_speed, and its edges
// where that clock puts them, to within exact_timing frames (rms, between
// neighbours): the edge finder's own precision on a resampled copy is 0.06
// of a frame. A deck's edges wander by far more, and even a model of one
// whose edges fall on a grid at four times its rate by 0.12 and more.
constexpr double exact_speed = 2e-4;
constexpr double exact_timing = 0.09;
constexpr std::uint64_t exact_edges = 16;
// The speed's drift is followed once the clock has this many bits behind it.
constexpr std::uint64_t drift_after_bits = 256;
// An edge of a two-level signal is the swing between the peaks of the runs
// either side of it (half of it or more, with AC coupling's droop and
// hiss); a sine's, over the edge finder's means, is a tenth of it below
// 343 Hz.
constexpr float steep_edge_fraction = 0.4f;
// The same of a short signal, whose edges are too few for the clock to be
// fitted: at 8000 Hz, where the band ends at 3600 Hz, a two-level signal's
// steps are 0.3 of its swing and more, a tone's whose half periods are 5
// bits or longer 0.14 and less.
constexpr float few_edges_steepness = 0.2f;
// Choosing the reading.
constexpr std::size_t probe_bits = 256;
constexpr float copy_min_level = 0.05f;
// A copy whose first bits all go one way is at a level no DC offset of a
// recording comes near: bitpulse's own is at 0.75.
constexpr float copy_level_one_way = 0.5f;
// A copy that goes both ways has centres beyond half its level either side.
constexpr float copy_other_way = 0.5f;
// A copy moves at most once a bit between its two levels, and a resampler's
// ringing adds less than as much again: more movement than this many levels
// a bit is noise or a tone above the bit rate, not a copy.
constexpr double copy_most_levels_per_bit = 4;
// A band-limited copy starts at this fraction of its peak in its first bit
// (a leader of 1010 starts a third of the way up),
// and a quarter of its centres are above this fraction of it, even with a
// leader of 1010 (whose centres are near nothing) over half its first bits:
// of hiss before a recording's signal, a quarter is above a third of its
// own peak.
constexpr float copy_loud_start = 0.3f;
constexpr float copy_loud_centres = 0.45f;
// bitpulse's WAV file is at 0.75 of full scale, and a resampler's copy peaks
// there or above: hiss before a recording's signal, within the range a deck
// gives, does not come near.
constexpr float copy_least_peak = 0.5f;
// A copy of alternate bits through a resampler that removes 2400 Hz: its
// first bits ring at this much of full scale or more (sox leaves 0.27 to
// 0.45 of its 0.75), each of the first eight at a quarter of that or more,
// and the second half of the probe is at rest, within a twentieth of it.
constexpr float faded_start = 0.2f;
constexpr std::size_t faded_ringing_bits = 8;
constexpr float faded_ringing = 0.25f;
constexpr float faded_rest = 0.05f;
// Until the copy is as loud again as its ringing was, and for this many
// bits after (the prefilter's reach and the target's memory, twice over),
// nothing of a faded copy's bits is left to read: the sequence estimator
// may take their rest for a run of equal bits as well as for alternate
// ones, so none of them is certain.
constexpr double faded_margin_bits = 32;
// A copy that starts with such a leader is read from its first sample when
// the trial reading of its probe leaves no more noise than a copy's block
// may (relative to its level: a copy's is 0.002 to 0.1, through sox's
// steepest filter with the leader over half the probe).
constexpr double leader_most_noise = 0.2;
// The clock.
constexpr double forget_per_bit = 0.99;
constexpr double least_memory = 0.6;
constexpr double prior_weight = 5000;
// Counting runs: a run is certain when it is within a quarter of a bit
// period of a whole number of them, up to 64 bits; beyond, less and less, as
// the clock may drift over a long run, down to nothing at 256 bits.
constexpr double whole_tolerance = 0.25;
// A first bit missed (its step out of rest too weak to find) is one whose
// level stands against the first edge found by this share of a full edge
// or more, up to this share (its rest edge's is a half, less what the head
// loss takes of a lone bit), while the level a bit before it is within this
// share of the rest's (a second bit at the first's level would stand a
// quarter or more away).
constexpr float missed_bit_least = 0.25f;
constexpr float missed_bit_most = 0.7f;
constexpr float missed_bit_rest = 0.12f;
constexpr double surely_counted_run = 64;
constexpr double longest_certain_run = 256;
// The band limit's bias on a run's length is taken as learnt up to this
// many bit periods (a 2.5 kHz head loss gives up to 0.2): beyond, it is
// no bias but a fault.
constexpr double most_bias = 0.25;
// It is taken as learnt after this many runs, from the first bits on: their
// mean is then within a few hundredths of a bit period.
constexpr std::uint32_t bias_learnt_runs = 4;
// A rest edge (into or out of the signal) is half a full one.
constexpr double rest_edge_fraction = 0.7;
// A step in a run this far towards the threshold may be a pulse missed.
constexpr float near_miss = 0.85f;
// A step inside a run the way its edge went, this much of a full edge and
// this many times the noise's threshold (itself 5 deviations of the noise):
// no two-level signal makes it; the end of a dropout, or a codec's pulse,
// does.
constexpr float against_step = 0.12f;
constexpr float against_noise = 1.6f;
// A codec's noise moves the steps inside runs and the heights of edges far
// more than a deck's hiss: both are learnt from the runs read (after this
// many), and a step or an edge this many deviations from what was learnt
// is odd. A step against a run's edge is no noise beyond this much of a
// full edge, the least the end of a dropout to a tenth of the level makes;
// an edge is odd below this fraction of a full one, whatever was learnt:
// a return to rest is half a full edge, a codec's spurious pulse up to
// about as much again.
constexpr std::uint32_t learnt_runs = 16;
constexpr double learning_rate = 1.0 / 64;
// The values over which what is learnt is a plain mean: 1 / learning_rate.
constexpr std::uint32_t plain_mean_values = 64;
// A codec's steps against an edge have a long tail (AAC's and Vorbis's
// reach 0.3 of a full edge where their mean deviation is 0.02, Opus's and
// Vorbis's 0.13 to 0.25 where it is 0.007 to 0.015): against them a step is
// odd only this many deviations out, still well inside the least step a
// dropout's end to a third of the level makes, and inside the 0.44 of the
// only end a deck's hiss hid from the others (a mean deviation of 0.014).
constexpr double against_deviations = 20;
constexpr double against_most = 0.45;
constexpr double odd_deviations = 7;
// A step towards an edge that turns back short of the threshold is no
// pulse smoothed away when the noise moves the edges' heights as much as a
// codec's: near_miss is raised by this much for each unit of their mean
// deviation beyond that of a deck's hiss, up to the threshold itself.
constexpr double near_per_deviation = 4;
constexpr double quiet_deviation = 0.03;
constexpr double odd_lowest = 0.58;
// Below 22050 Hz (the frames the upsampler interpolated), the band ends near
// half the rate and rings there: an edge's height moves with the runs about
// it by as much as a codec's noise moves it, and at 8000 Hz a short tape's
// edges come 0.61 to 0.70 of the highest of them with nothing amiss. There
// an edge is odd, before the heights are learnt, below odd_lowest, which
// still holds a return to rest (half a full edge) and a codec's spurious
// pulse.
constexpr double interpolated_odd_low = odd_lowest;
// But an edge below odd_low that leaves the level short of where the edge
// before it started, by this much of a full edge or more, is a step a codec
// split whose second part, the same way, no edge can be found for (edges
// alternate): an Ogg Vorbis copy's overshoot before a rise, the rise itself
// at 0.62 of a full edge ending 0.92 of one short, its second part a bit
// later inside the run. The others of that copy below odd_low fell 0.37 of
// a full edge short or less.
constexpr double split_short = 0.6;
// A run's level rising this much of a full edge and this many times the
// noise's threshold, from one bit to the bit after next: AC coupling only
// lets a run's level fall back towards rest, so this is the level coming
// back after a dropout.
// A codec's noise moves a run's level too, now and then by a fifth of a
// full edge in a run whose others hardly move: the bound is raised by this
// much of a full edge for each unit of the edges' heights' mean deviation
// beyond rise_quiet, just above what a deck's hiss at 25 dB gives them.
constexpr float rise_step = 0.05f;
constexpr float rise_noise = 0.7f;
constexpr double rise_per_deviation = 6;
constexpr double rise_quiet = 0.025;
// Beyond that bound, a codec's rises are learnt from the runs read, as the
// steps against an edge are: a rise is the end of a dropout only this many
// mean deviations above those learnt, or above this much of a full edge
// whatever was learnt. A deck's runs hardly rise at all: most not at all,
// so that from 25 dB of hiss up their learnt bound stays under 0.12 of a
// full edge, below the least rise a dropout was seen to leave where nothing
// else showed it (0.155). A codec's rises have a long tail: most runs do
// not rise either, some by 0.03 or so, and now and then one by 0.1 or more,
// 20 mean deviations above the mean. Only runs
// of this many bits or more have a rise measured (from one and a half bits
// after the edge, three bit means), the runs before the lock among them;
// one in sixteen runs is so long, so the rises are learnt from fewer of
// them than the other measures are, for the copy's first bytes.
constexpr double rise_deviations = 20;
constexpr double rise_most = 0.3;
constexpr double rise_measured_bits = 5;
constexpr std::uint32_t rise_learnt_runs = 8;
// Until then, a rise above the bound for a deck's runs is held, and judged
// once this many are learnt: a codec's first bytes rise as its later ones
// do (an Opus copy's by up to 0.13 of a full edge in its first 40 bytes),
// though its first long runs may hardly rise at all (its first eight often
// by less than a hundredth of a full edge), so that its tail shows only
// over more of them; a deck's runs, which hardly rise, judge a dropout's as
// surely then as any later. If the signal ends first, the rise is judged
// against those learnt if there are rise_learnt_runs of them, or else
// listed.
constexpr std::uint32_t held_rises_judged_runs = 32;
// After the signal's end, a codec's noise moves the level as it moved the
// runs' levels, and by up to the rises learnt, but no more than this much of
// a full edge: a signal faded to a third of its level swings by twice that.
constexpr double rest_swing_most = 0.15;
// An edge below this many times the noise's threshold may be the noise's.
constexpr float noise_edge_ratio = 2;
// Edges this far above the noise's threshold cannot be noise; nor can a
// step into or out of rest this share as far above it (half a full edge).
constexpr float strong_edge_factor = 4;
constexpr float rest_edge_share = 0.5f;
// No signal is shorter than a byte: its first edge and its last are this
// many bit periods apart or more (8 at 9% fast are 7.3). Edges closer are a
// click's.
constexpr double shortest_signal = 7;
// Runs that a speed off by up to 9% cannot change the count of.
constexpr double speed_unknown_run = 5;
// Too few edges to acquire a clock by: the speed range is swept in steps of
// this fraction (a run of 400 bits fits a count over 0.1% of speed), and
// the runs are counted for sure only if every speed at which each of them
// is within a certain run's tolerance of a whole number of bits counts them
// the same: a tape of one byte 0x80 has one count only, 0x00 has two.
constexpr double few_edges_speed_step = 0.0005;
// Two edges each below this fraction of a full one, less than this many
// bit periods apart, are a codec's spurious pulse (measured at 0.37 to 0.56
// of a full edge, 0.4 of a bit apart): a pulse of one bit has full edges,
// a bit apart, and a return to rest lasts far longer.
constexpr float spurious_pulse_height = 0.6f;
constexpr double spurious_pulse_bits = 0.65;
// Two edges each below half a full one, up to this many bit periods apart:
// no bit of a codec's copy makes them (its edges were measured at 0.6 of a
// full edge and above), but a deck's narrow band might.
constexpr float long_pulse_height = 0.5f;
constexpr double long_pulse_bits = 1.6;
// A weak edge and one the same way up to this many bit periods after it are
// one step of the signal, with a codec's bump or split before it.
constexpr double split_step_bits = 8;
// A codec's overshoot, settling before the next edge, reads as a weak edge
// and the edge after it, the same way, 1.6 to 5 bits on, with the level
// between them coming back a little: the level between stays this much of
// a full edge or more from where the edge after it goes (0.8 to 1.1 of a
// codec's), and the whole step, from before the weak edge, is this much or
// more (1.2 to 1.5). A dropout's level between is near rest, 0.6 of a full
// edge or less from it (0.33 to 0.56 were seen), and its whole step no
// more than a full edge (0.76 to 1.05).
constexpr double overshoot_held = 0.8;
constexpr double overshoot_step = 1.15;
// A return to rest this weak, against a full edge, is still taken as one.
constexpr double weak_rest_edge = 0.25;
// But one below this, against a full edge, is no clear end: the signal may
// have faded away inside a dropout, and the run before it is uncertain.
constexpr double clear_rest_edge = 0.35;
// Through a band as narrow as a low rate leaves (at 8000 Hz, under 1.7
// frames a bit), a return to rest after a short run rings up to 0.87 of a
// full edge, above rest_height: such an edge is still the return where the
// bits read make whole bytes (a return missed leaves the bits of the run
// after the last edge out of the count) and it is no higher than this much
// of a full edge (full ones at the end of such a signal were measured at
// 0.92 and above).
constexpr double ringing_rest_edge = 0.9;
// From this rate of the recording up (over 3.3 frames a bit), a return to
// rest through the band it keeps is a step the threshold finds: at 8000 Hz
// the band itself slows one below the threshold.
constexpr double wide_band_rate = 16000; // in Hz
// Through a wide band the edges after runs of one, two and three or more
// bits are as high, to within this much of a full edge (0.005 to 0.026
// seen); through a band narrowed near 2400 Hz they differ by 0.06 to 0.2.
constexpr double even_heights_spread = 0.04;
// A step too weak for the threshold is slow only where it stands this far
// above the noise's threshold (fades were seen 3.8 to 11 times over it): in
// a loud hiss, a return to rest may be split into weaker steps (one was
// seen 2.2 times over it).
constexpr double slow_step_noise = 3;
// Returns to rest at the end of a recording, against a full edge, are 0.36
// to 0.72 high (a hundredth above 0.62, through a narrow band, saturated);
// those above this came from a level 0.49 of their height from rest or
// more. One from less than this much of it is an edge that the fade
// followed, taking the level to rest.
constexpr double high_rest_edge = 0.62;
constexpr double faded_before_rest = 0.3;
// Through a wide band, returns to rest that high came from 0.62 of their
// height from rest or more.
constexpr double short_before_rest = 0.62;
// The step back the other way within three bits after a return to rest
// (its ringing and the noise), against its height, through a wide band:
// below this; after an edge that a dropout's fade followed to rest, 0.245
// to 0.31. It counts only where it stands this far above the noise's
// threshold.
constexpr double fade_back_edge = 0.24;
constexpr double fade_back_noise = 1.25;
constexpr double end_silence_seconds = 1;
// Digital copies.
constexpr float weak_fraction = 0.3f; // of the signal's level
constexpr float rest_fraction = 0.05f;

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

// Wholes this large or more are whole already: a double's fraction has
// 52 bits.
constexpr double all_whole = 4503599627370496.0; // 2^52

// The whole nearest x, std::floor(x + 0.5) to the last bit: a positive sum
// below all_whole is truncated (a few instructions where the library's
// floor takes twenty without SSE4.1), any other taken to the library.
double nearest_whole(double x) {
    const double y = x + 0.5;
    if (y > 0 && y < all_whole) {
        return static_cast<double>(static_cast<std::int64_t>(y));
    }
    return std::floor(y);
}

std::uint64_t first_frame_of_bit(std::uint64_t bit, double period) {
    return static_cast<std::uint64_t>(std::floor(static_cast<double>(bit) * period));
}

} // namespace

// What the runs read are like.

void decoder::learnt::learn(double value) {
    // A plain mean over the first, then one that forgets. Past the first
    // plain_mean_values, 1 / (count + 1) is below the rate, and is not
    // worked out.
    const double rate = count + 1 > plain_mean_values
                            ? learning_rate
                            : std::max(learning_rate, 1.0 / static_cast<double>(count + 1));
    deviation += (std::fabs(value - mean) - deviation) * rate;
    mean += (value - mean) * rate;
    ++count;
}

void decoder::learnt::start(float* values, std::size_t n) {
    if (n == 0) {
        return;
    }
    std::nth_element(values, values + n / 2, values + n);
    mean = values[n / 2];
    for (std::size_t i = 0; i < n; ++i) {
        values[i] = static_cast<float>(std::fabs(values[i] - mean));
    }
    std::nth_element(values, values + n / 2, values + n);
    // The mean deviation of a normal spread is 1.18 times its median one.
    deviation = 1.18 * values[n / 2];
    count = static_cast<std::uint32_t>(n);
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

void decoder::run_scatter::learn(double edge_miss, double line_miss) {
    edge_miss = std::max(-1.0, std::min(1.0, edge_miss));
    line_miss = std::max(-1.0, std::min(1.0, line_miss));
    const double rate = count < plain_mean_values ? 1.0 / (count + 1) : learning_rate;
    edge += (edge_miss * edge_miss - edge) * rate;
    line += (line_miss * line_miss - line) * rate;
    both += (edge_miss * line_miss - both) * rate;
    ++count;
    // The mix (1 - w) a + w b of two readings a and b has the least
    // variance at w = (A - C) / (A + B - 2 C), A and B their variances
    // and C their covariance.
    const double spread = edge + line - 2 * both;
    weight = count < learnt_runs || spread <= 0
                 ? 0
                 : std::max(0.0, std::min(1.0, (edge - both) / spread));
}

// The decoder.

decoder_settings decoder::at_reading_rate(decoder_settings settings) {
    settings.rate *= upsampler::factor_for(settings.rate);
    return settings;
}

// The lanes' frames, the blocks' samples, the upsampled frames and the edges
// found are left unset on purpose (see decoder.hpp): each is written before
// it is read.
// cppcheck-suppress uninitMemberVar
decoder::decoder(const decoder_settings& settings)
    : settings_(at_reading_rate(settings)), period_(settings_.rate / bit_rate),
      lane_count_(settings.channel == channel_choice::automatic ? settings.channels : 1) {
    lane_count_ = std::max<std::size_t>(1, std::min<std::size_t>(lane_count_, 8));
    upsampler_.start(settings.rate, std::max(1u, settings.channels));
    for (std::size_t i = 0; i < lane_count_; ++i) {
        lanes_[i].finder.start(period_, upsampler_.factor());
        lanes_[i].onset.start(period_);
    }
    for (std::size_t n = 0; n < memory_size; ++n) {
        memory_[n] = std::max(std::pow(forget_per_bit, static_cast<double>(n)), least_memory);
    }
    report_.mixed = settings.channel == channel_choice::mix && settings.channels > 1;
    if (settings.channel == channel_choice::right && settings.channels > 1) {
        report_.channel = 1;
    }
}

// Samples that are not numbers (as the WAV reader gives what is no sound)
// hold the last level, and their frames are doubtful.
void decoder::hold_no_sound(float* samples, std::size_t count, float& last) {
    // Nearly every block is all numbers: one pass that the compiler can
    // vectorize tells, and only a block with a gap is gone through again.
    unsigned gaps = 0;
    for (std::size_t i = 0; i < count; ++i) {
        gaps |= samples[i] != samples[i] ? 1u : 0u;
    }
    if (gaps == 0) {
        if (count > 0) {
            last = samples[count - 1];
        }
        return;
    }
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

namespace {

// Channel c of count interleaved frames. Stereo, the common case, has a loop
// of its own, which the compiler can vectorize.
void copy_channel(const float* frames, std::size_t count, unsigned channels, std::size_t c,
                  float* out) {
    if (channels == 2) {
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = frames[2 * i + c];
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = frames[i * channels + c];
    }
}

} // namespace

void decoder::split(const float* frames, std::size_t count) {
    const unsigned channels = std::max(1u, settings_.channels);
    if (channels == 1 && settings_.channel != channel_choice::mix) {
        // The one channel as it is (the mix of one is the same but for the
        // sign of a zero).
        std::memcpy(samples_[0], frames, count * sizeof frames[0]);
        return;
    }
    if (settings_.channel == channel_choice::automatic) {
        if (how_ != reading::none) {
            copy_channel(frames, count, channels, chosen_, samples_[chosen_]);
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
        copy_channel(frames, count, channels, report_.channel, samples_[0]);
    }
}

std::size_t decoder::feed(const float* frames, std::size_t count) {
    count = std::min(count, max_block);
    const unsigned factor = upsampler_.factor();
    if (factor == 1) {
        feed_frames(frames, count);
        return count;
    }
    const std::size_t piece = max_block / factor;
    const unsigned channels = std::max(1u, settings_.channels);
    for (std::size_t at = 0; at < count; at += piece) {
        const std::size_t n = std::min(piece, count - at);
        feed_frames(upsampled_, upsampler_.process(frames + at * channels, n, upsampled_));
    }
    return count;
}

void decoder::feed_frames(const float* frames, std::size_t count) {
    if (state_ == state::done || finished_ || count == 0) {
        frames_seen_ += count;
        return;
    }
    split(frames, count);
    const std::size_t lane_index = settings_.channel == channel_choice::automatic ? chosen_ : 0;
    if (state_ <= state::acquiring) {
        for (std::size_t c = 0; c < lane_count_; ++c) {
            hold_no_sound(samples_[c], count, lanes_[c].last_sound);
        }
    } else {
        hold_no_sound(samples_[lane_index], count, lanes_[lane_index].last_sound);
    }
    if (state_ <= state::acquiring) {
        search(count);
        if (how_ == reading::edges) {
            // Locked in this block, which the meter has not seen.
            meter_.push(samples_[chosen_], count);
        }
    } else if (how_ == reading::edges) {
        lane& l = lanes_[lane_index];
        meter_.push(samples_[lane_index], count);
        const std::size_t n = l.finder.find(samples_[lane_index], count, found_);
        if (has_ended()) {
            look_for_second_signal(found_, n);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                track_clock(found_[i]);
            }
        }
    } else if (how_ == reading::sequence && tracked_on_) {
        tracked_.feed(samples_[lane_index], count);
        take_sequence();
    } else if (how_ == reading::sequence) {
        read_sequence(samples_[lane_index], count);
    } else {
        read_centres(samples_[lane_index], count, frames_seen_);
    }
    frames_seen_ += count;
    if (how_ == reading::edges && !has_ended()) {
        watch_for_end(frames_seen_);
    }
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
            if (how_ == reading::sequence) {
                // The probe kept the frames up to its own end.
                const std::uint64_t kept = lanes_[chosen_].raw_count;
                const std::size_t from =
                    kept > frames_seen_ ? static_cast<std::size_t>(
                                              std::min<std::uint64_t>(kept - frames_seen_, count))
                                        : 0;
                read_sequence(samples_[chosen_] + from, count - from);
            } else {
                read_centres(samples_[chosen_] + stop, count - stop, frames_seen_ + stop);
            }
            return;
        }
    }
    for (std::size_t c = 0; c < lane_count_ && state_ <= state::acquiring; ++c) {
        if (watch_onset(c, count)) {
            return;
        }
        // A bit period at a time, so that the finder locks onto the signal
        // at the edge that showed it, and finds all the edges after that
        // one as the signal's, with its dropouts marked.
        lane& l = lanes_[c];
        const std::size_t piece = static_cast<std::size_t>(std::ceil(period_));
        std::size_t at = 0;
        while (at < count && state_ <= state::acquiring) {
            const std::size_t n = std::min(piece, count - at);
            find_signal_edges(l, found_, l.finder.find(samples_[c] + at, n, found_));
            at += n;
        }
        if (at < count && how_ == reading::edges) {
            const std::size_t n = l.finder.find(samples_[c] + at, count - at, found_);
            for (std::size_t i = 0; i < n; ++i) {
                track_clock(found_[i]);
            }
        }
    }
}

// The frames from to to of a channel's ring, while it still holds them.
std::size_t decoder::ring_copy(const lane& l, std::uint64_t from, std::uint64_t to, float* out,
                               std::size_t capacity) const {
    const std::uint64_t oldest =
        l.ring_frames > lane::raw_capacity ? l.ring_frames - lane::raw_capacity : 0;
    from = std::max(from, oldest);
    to = std::min(to, l.ring_frames);
    std::size_t n = 0;
    for (std::uint64_t f = from; f < to && n < capacity; ++f) {
        out[n++] = l.raw[f % lane::raw_capacity];
    }
    return n;
}

// Whether the signal since a channel's onset is band-limited, as a
// resampled copy is; asked once there are frames enough. Held levels through
// a head loss near 2500 Hz keep little above it, and over their first
// hundred bits or so may keep as little as a resampled copy does (a
// recording through a 2.6 kHz low-pass kept 1/90 of its power between 2500
// and 3300 Hz over 1200 frames, 1/45 over 2048): a band-limited verdict
// from fewer frames than the whole window is asked again as more come, every
// band_retest_frames, and held only once the window is full. A verdict of
// edges is held at once: the edge path has then locked.
bool decoder::band_after_onset(lane& l) {
    constexpr std::size_t window = sizeof scratch_ / sizeof scratch_[0];
    if (!l.band_checked && l.onset.loud() &&
        l.ring_frames - l.onset.onset() >= l.band_frames + band_retest_frames) {
        const std::size_t n = ring_copy(l, l.onset.onset(), l.ring_frames, scratch_, window);
        if (n >= window / 2) {
            // Below upsampler::low_rate a copy of bitpulse-play's file keeps
            // too little above 2400 Hz to be told from a resampled copy by
            // its band (alternate bits are a sine there): it has edges.
            l.band = upsampler_.factor() == 1 && ::band_limited(scratch_, n, settings_.rate);
            l.band_frames = n;
            l.band_checked = !l.band || n >= window;
        }
    }
    return l.band;
}

// A band-limited signal rising out of rest: a resampled copy played through
// a deck, read with its clock followed from a little before its onset.
bool decoder::watch_onset(std::size_t lane_index, std::size_t count) {
    lane& l = lanes_[lane_index];
    const float* s = samples_[lane_index];
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t n = frames_seen_ + i;
        l.raw[n % lane::raw_capacity] = s[i];
        l.ring_frames = n + 1;
        if (!l.watching || !l.onset.feed(s[i], n)) {
            continue;
        }
        l.watching = false;
        if (!band_after_onset(l)) {
            continue;
        }
        // The ring in order, oldest first.
        const std::uint64_t oldest =
            l.ring_frames > lane::raw_capacity ? l.ring_frames - lane::raw_capacity : 0;
        const auto held = static_cast<std::size_t>(l.ring_frames - oldest);
        std::rotate(l.raw, l.raw + static_cast<std::size_t>(oldest % lane::raw_capacity),
                    l.raw + held);
        const auto lead = static_cast<std::uint64_t>(64 * period_);
        const std::uint64_t from =
            std::max(oldest, l.onset.onset() > lead ? l.onset.onset() - lead : 0);
        const auto skip = static_cast<std::size_t>(from - oldest);
        if (!tracked_.start(sequence_, l.raw + skip, held - skip, skip, from, l.onset.onset(),
                            l.onset.rest(), period_)) {
            continue;
        }
        how_ = reading::sequence;
        state_ = state::reading;
        report_.how = reading::sequence;
        report_.clock_followed = true;
        chosen_ = lane_index;
        tracked_on_ = true;
        if (settings_.channel == channel_choice::automatic) {
            report_.channel = static_cast<unsigned>(lane_index);
        }
        next_bit_ = 0;
        take_sequence();
        tracked_.feed(s + i + 1, count - i - 1);
        take_sequence();
        return true;
    }
    return false;
}

void decoder::probe_centres(lane& l, std::size_t count) {
    const std::size_t c = static_cast<std::size_t>(&l - lanes_);
    const float* samples = samples_[c];
    for (std::size_t i = 0; i < count && l.probe_count < probe_bits; ++i) {
        const std::uint64_t frame = frames_seen_ + i;
        const float x = samples[i];
        l.history[frame & 7u] = x;
        if (l.raw_count < lane::raw_capacity) {
            l.raw[l.raw_count++] = x;
        }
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
    // A resampled copy is read as a sequence, whose certainty is measured
    // against its own noise, from the channel with the strongest.
    std::size_t resampled = lane_count_;
    for (std::size_t c = 0; c < lane_count_; ++c) {
        lanes_[c].probed = true;
        if (band_limited(lanes_[c]) &&
            (resampled == lane_count_ ||
             lanes_[c].probe_first_peak > lanes_[resampled].probe_first_peak)) {
            resampled = c;
        }
    }
    for (std::size_t c = 0; c < lane_count_ && resampled == lane_count_; ++c) {
        if (faded_tone(lanes_[c])) {
            resampled = c;
            faded_ = true;
        }
    }
    if (resampled != lane_count_) {
        lock_sequence(resampled);
        return true;
    }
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
        // ways, to either level (hiss about an offset crosses zero now and
        // then, but never reaches the other side's level).
        std::size_t positive = 0;
        std::size_t negative = 0;
        for (std::size_t i = 0; i < n; ++i) {
            positive += l.probe[i] >= copy_other_way * level;
            negative += l.probe[i] <= -copy_other_way * level;
        }
        const bool both_ways = positive > 0 && negative > 0;
        const double bits_probed = static_cast<double>(l.probe_frames) / period_;
        const bool smooth =
            l.probe_variation <= copy_most_levels_per_bit * level * std::max(1.0, bits_probed);
        if (10 * steady >= 9 * n && smooth && (both_ways || level >= copy_level_one_way)) {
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

// A copy of bitpulse's WAV file through a steep resampler: loud from its
// first sample, going both ways, no busier than a two-level signal, most of
// its centres near its peak but those of its 1010 runs near nothing, which
// the centres cannot read.
bool decoder::band_limited(const lane& l) {
    const std::size_t n = l.probe_count;
    if (settings_.rate <= bit_rate || n < 8) {
        return false;
    }
    float levels[probe_bits];
    float peak = 0;
    std::size_t positive = 0;
    for (std::size_t i = 0; i < n; ++i) {
        levels[i] = std::fabs(l.probe[i]);
        peak = std::max(peak, levels[i]);
        positive += l.probe[i] > 0;
    }
    const std::size_t upper_quartile = n * 3 / 4;
    std::nth_element(levels, levels + upper_quartile, levels + n);
    const double bits_probed = static_cast<double>(l.probe_frames) / period_;
    if (!(peak >= copy_least_peak && l.probe_first_peak >= copy_loud_start * peak &&
          levels[upper_quartile] >= copy_loud_centres * peak && positive > 0 && positive < n &&
          l.probe_variation <= copy_most_levels_per_bit * peak * std::max(1.0, bits_probed))) {
        return false;
    }
    // Hiss before a recording's signal can look as much: a trial reading of
    // the probe's frames tells a two-level sequence from it.
    sequence_.start(period_);
    for (std::size_t at = 0; at < l.raw_count; at += max_block) {
        sequence_.feed(l.raw + at, std::min(max_block, l.raw_count - at));
        sequence_.clear_bits();
    }
    sequence_.finish();
    sequence_.clear_bits();
    // A leader of alternate bits whose tone the resampler removed leaves
    // its centres at rest: over more than half the probe (hello.bin's 16
    // bytes of 0x55 are 128 bits), too few are clear for the trial to be
    // explained, though its sequence fits the rest as closely as a copy's.
    return sequence_.fits() || (rings_alternately(l) && sequence_.noise() <= leader_most_noise);
}

// A copy of bitpulse's WAV file of alternate bits (0x55 bytes, a tone at
// 2400 Hz) through a resampler that removes 2400 Hz: only the start of the
// tone comes through, ringing a few bits at a third of bitpulse's level,
// each bit the other way, then nothing. What follows is read as such a copy,
// whose bits the sequence estimator cannot be sure of where nothing of them
// is left. Hiss does not alternate bit by bit, nor fall silent after.
bool decoder::faded_tone(const lane& l) {
    const std::size_t n = l.probe_count;
    if (settings_.rate <= bit_rate || n < probe_bits) {
        return false;
    }
    float start = 0;
    for (std::size_t i = 0; i < faded_ringing_bits; ++i) {
        start = std::max(start, std::fabs(l.probe[i]));
    }
    faded_level_ = start;
    if (!rings_alternately(l)) {
        return false;
    }
    for (std::size_t i = n / 2; i < n; ++i) {
        if (std::fabs(l.probe[i]) > faded_rest * start) {
            return false;
        }
    }
    const double bits_probed = static_cast<double>(l.probe_frames) / period_;
    return l.probe_variation <= copy_most_levels_per_bit * start * std::max(1.0, bits_probed);
}

// Whether the probe's first bits ring as the start of alternate bits whose
// tone a resampler removed: loud, each bit the other way.
bool decoder::rings_alternately(const lane& l) const {
    if (l.probe_count < faded_ringing_bits) {
        return false;
    }
    float start = 0;
    for (std::size_t i = 0; i < faded_ringing_bits; ++i) {
        start = std::max(start, std::fabs(l.probe[i]));
    }
    if (start < faded_start) {
        return false;
    }
    for (std::size_t i = 0; i < faded_ringing_bits; ++i) {
        if (std::fabs(l.probe[i]) < faded_ringing * start ||
            (i > 0 && (l.probe[i] > 0) == (l.probe[i - 1] > 0))) {
            return false;
        }
    }
    return true;
}

void decoder::find_signal_edges(lane& l, const edge* found, std::size_t count) {
    if (count > 0) {
        state_ = state::acquiring;
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (l.edge_count > 0) {
            // Two edges the same way within a bit are one step and the
            // ringing or pre-echo of a codec beside it: the stronger stands.
            edge& newest = l.edges[(l.edge_next + lane::ring - 1) % lane::ring];
            if (newest.polarity == found[i].polarity && found[i].time - newest.time < period_) {
                if (found[i].height > newest.height) {
                    newest = found[i];
                }
                continue;
            }
        }
        l.edges[l.edge_next] = found[i];
        l.edge_next = (l.edge_next + 1) % lane::ring;
        l.edge_count = std::min(l.edge_count + 1, lane::ring);
        if (!l.probed) {
            continue;
        }
        double period = 0;
        std::size_t start = 0;
        if (l.edge_count >= acquire_edges && acquire(l, period, start) && !band_after_onset(l)) {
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
    // The newest edges, past any far weaker than the strongest of the last
    // few: a codec's ringing or pre-echo.
    float strongest = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(l.edge_count, acquire_edges_at_end); ++i) {
        strongest = std::max(strongest, held(l, l.edge_count - 1 - i).height);
    }
    std::size_t at[acquire_edges] = {};
    std::size_t window = 0;
    for (std::size_t i = l.edge_count; i > 0 && window < acquire_edges; --i) {
        if (held(l, i - 1).height >= weak_inside_fraction * strongest) {
            at[window++] = i - 1;
        }
    }
    std::reverse(at, at + window);
    if (window < acquire_edges_at_end) {
        return false;
    }
    const std::size_t first = at[0];
    double gaps[acquire_edges] = {};
    for (std::size_t i = 0; i + 1 < window; ++i) {
        gaps[i] = held(l, at[i + 1]).time - held(l, at[i]).time;
        if (gaps[i] < 0.7 * period_ || gaps[i] > longest_fitted_run * period_) {
            return false;
        }
        if (held(l, at[i + 1]).polarity == held(l, at[i]).polarity) {
            return false;
        }
    }
    const std::size_t gap_count = window - 1;
    std::size_t short_gaps = 0;
    double shortest = gaps[0];
    for (std::size_t i = 0; i < gap_count; ++i) {
        short_gaps += gaps[i] <= shortest_fitted_runs * period_;
        shortest = std::min(shortest, gaps[i]);
    }
    double t = 0;
    acquired_ambiguous_ = false;
    if (2 * short_gaps >= gap_count) {
        // Short runs first, whose count the speed cannot change, then longer.
        t = period_;
        const double limits[] = {shortest_fitted_runs, 24, 96, 400};
        for (double limit : limits) {
            t = fit_period(gaps, gap_count, t, limit);
            if (t == 0) {
                return false;
            }
        }
        if (std::fabs(t / period_ - 1) > speed_range || !fits_whole(gaps, gap_count, t)) {
            return false;
        }
    } else if (!long_runs_period(l, first, window, gaps, shortest, t)) {
        return false;
    }
    // The edges' usual height: none of them far below it. Then back to the
    // first edge of the signal.
    float heights[acquire_edges];
    for (std::size_t i = 0; i < window; ++i) {
        heights[i] = held(l, at[i]).height;
    }
    std::nth_element(heights, heights + window / 2, heights + window);
    const float height = heights[window / 2];
    for (std::size_t i = 0; i < window; ++i) {
        if (held(l, at[i]).height < 0.3f * height) {
            return false;
        }
    }
    // An edge that the band limit, the AC coupling and hiss moved by more
    // than the run tolerance leaves the run either side of it off by as
    // much, and two moved each way the run between them off by both: the
    // edge's place on the clock's grid, counted from the last edge walked
    // that sat on it (the first fitted, at first), is taken too, so that
    // an edge or two moved (often the half-height one out of rest) do not
    // end the walk. The reading judges each run again as it replays them.
    std::size_t s = first;
    std::size_t anchor = first;
    const auto off_whole = [](double runs) { return std::fabs(runs - std::floor(runs + 0.5)); };
    while (s > 0) {
        const std::size_t b = edge_before(l, s, height);
        const edge& before = held(l, b);
        const edge& after = held(l, s);
        const double gap = after.time - before.time;
        if (gap > end_silence_seconds * settings_.rate || before.height < 0.3f * height ||
            before.polarity == after.polarity ||
            held(l, first).time - before.time > walk_back_seconds * settings_.rate) {
            break;
        }
        const double runs = gap / t;
        const double place = (held(l, anchor).time - before.time) / t;
        const double after_place = (held(l, anchor).time - after.time) / t;
        const bool on_grid = place < grid_walk_bits && off_whole(place) <= walk_back_tolerance &&
                             std::floor(place + 0.5) - std::floor(after_place + 0.5) >= 1;
        if (runs < 0.7 || (runs < 64 && off_whole(runs) > walk_back_tolerance && !on_grid)) {
            break;
        }
        if (place >= grid_walk_bits || off_whole(place) <= grid_anchor_tolerance) {
            anchor = b;
        }
        s = b;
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

// Whether the runs of a signal too short to acquire a clock by, from edge
// start on, have one count only at every speed in the range that fits them;
// if so, the bit period that fits those counts best.
bool decoder::few_edges_period(const lane& l, std::size_t start, double& period) const {
    double gaps[acquire_edges] = {};
    std::size_t n = 0;
    std::size_t previous = start;
    for (std::size_t i = start + 1; i < l.edge_count; ++i) {
        // The edges the reading will count, as lock_edges gives them.
        if (held(l, i).height < weak_inside_fraction * full_height_) {
            continue;
        }
        if (held(l, i).polarity == held(l, previous).polarity || n == acquire_edges) {
            return false;
        }
        gaps[n++] = held(l, i).time - held(l, previous).time;
        previous = i;
    }
    double counts[acquire_edges] = {};
    bool fitted = false;
    const auto steps = static_cast<int>(std::floor(speed_range / few_edges_speed_step));
    for (int k = -steps; k <= steps; ++k) {
        const double t = period_ * (1 + k * few_edges_speed_step);
        bool fits = true;
        for (std::size_t i = 0; i < n && fits; ++i) {
            const double runs = gaps[i] / t;
            fits = runs >= 1 - whole_tolerance &&
                   std::fabs(runs - std::floor(runs + 0.5)) <= whole_tolerance;
        }
        // The runs from the step out of rest to the step back make whole
        // bytes: a speed that counts them otherwise is not the tape's.
        double total = 0;
        for (std::size_t i = 0; i < n && fits; ++i) {
            total += std::max(1.0, std::floor(gaps[i] / t + 0.5));
        }
        if (!fits || std::fmod(total, 8.0) != 0) {
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const double whole = std::max(1.0, std::floor(gaps[i] / t + 0.5));
            if (fitted && whole != counts[i]) {
                return false;
            }
            counts[i] = whole;
        }
        fitted = true;
    }
    if (!fitted || n == 0) {
        return false;
    }
    double num = 0, den = 0;
    for (std::size_t i = 0; i < n; ++i) {
        num += gaps[i] * counts[i];
        den += counts[i] * counts[i];
    }
    period = num / den;
    return true;
}

// The edge before edge s that the signal's start is walked back to: the one
// just before it, or, past weak edges the other way from it, the strong
// edge before them that is: ringing or pre-echo of a codec in the middle
// of a run, not a step of the signal.
std::size_t decoder::edge_before(const lane& l, std::size_t s, float height) const {
    // Weak edges the same way as s, not long before it, are the first part
    // of a step that hiss or the band limit split, which the reading takes
    // as one with s.
    const auto passed = [&](const edge& e) {
        const double before = held(l, s).time - e.time;
        return (e.height < weak_inside_fraction * height && before < ringing_reach * period_) ||
               (e.polarity == held(l, s).polarity && e.height < spurious_pulse_height * height &&
                held(l, s).height >= spurious_pulse_height * height &&
                before < split_step_bits * period_);
    };
    std::size_t b = s - 1;
    while (b > 0 && passed(held(l, b))) {
        --b;
    }
    const edge& found = held(l, b);
    if (b + 1 < s && found.height >= weak_inside_fraction * height &&
        found.polarity != held(l, s).polarity &&
        held(l, s).time - found.time < ringing_reach * period_) {
        return b;
    }
    return s - 1;
}

// The bit period that gaps of up to limit bits fit best, each counted from
// the period t; 0 if fewer than half of them are that short.
double decoder::fit_period(const double* gaps, std::size_t count, double t, double limit) {
    double num = 0, den = 0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double runs = gaps[i] / t;
        if (runs <= limit) {
            const double n = std::max(1.0, std::floor(runs + 0.5));
            num += gaps[i] * n;
            den += n * n;
            ++used;
        }
    }
    return used < count / 2 || den == 0 ? 0 : num / den;
}

// Whether the gaps are whole numbers of bit periods t: close, nearly all.
bool decoder::fits_whole(const double* gaps, std::size_t count, double t) {
    double squares = 0;
    std::size_t close = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double runs = gaps[i] / t;
        const double off = runs - std::floor(runs + 0.5);
        squares += off * off;
        close += std::fabs(off) < 0.2;
    }
    return squares / static_cast<double>(count) <= 0.15 * 0.15 && 5 * close >= 4 * count;
}

// A signal of long runs only (a tape of 0x00 and 0xFF bytes): the shortest
// gap is a whole number of bits, one of the few that the speed range allows,
// and each of them is tried as the unit of all the gaps. The one nearest
// nominal speed is taken; when another fits too, the count of a long run
// depends on which, and it is only sure at an exact clock (a digital copy
// of bitpulse-play's file), where the others are a speed no deck runs at so
// exactly. Such a signal is a tone too, and a tone at these low frequencies
// (below 2400 / shortest_fitted_runs Hz) is a sine as often as not: its
// edges are only as high as its slope over the edge finder's means, far
// below the swing between its peaks, where a two-level signal's are the
// whole of it.
bool decoder::long_runs_period(const lane& l, std::size_t first, std::size_t window,
                               const double* gaps, double shortest, double& period) {
    float steepness[acquire_edges] = {};
    for (std::size_t i = 0; i + 1 < window; ++i) {
        const edge& e = held(l, first + i);
        const float swing = e.peak + held(l, first + i + 1).peak;
        steepness[i] = swing > 0 ? e.height / swing : 0;
    }
    const std::size_t gap_count = window - 1;
    std::nth_element(steepness, steepness + gap_count / 2, steepness + gap_count);
    if (steepness[gap_count / 2] < steep_edge_fraction) {
        return false;
    }
    const double most = std::floor(shortest / (period_ * (1 - speed_range)));
    double least = std::ceil(shortest / (period_ * (1 + speed_range)));
    least = std::max(1.0, least);
    double best = 0;
    std::size_t fitting = 0;
    const auto last = static_cast<std::uint64_t>(most);
    for (auto n = static_cast<std::uint64_t>(least); n <= last; ++n) {
        double t = shortest / static_cast<double>(n);
        t = fit_period(gaps, gap_count, t, longest_fitted_run);
        t = t > 0 ? fit_period(gaps, gap_count, t, longest_fitted_run) : 0;
        if (t == 0 || std::fabs(t / period_ - 1) > speed_range || !fits_whole(gaps, gap_count, t)) {
            continue;
        }
        ++fitting;
        if (best == 0 || std::fabs(t / period_ - 1) < std::fabs(best / period_ - 1)) {
            best = t;
        }
    }
    if (fitting == 0) {
        return false;
    }
    acquired_ambiguous_ = fitting > 1 && std::fabs(best / period_ - 1) > exact_clock;
    period = best;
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
    float height = 0;
    for (std::size_t i = 0; i < l.edge_count; ++i) {
        height = std::max(height, held(l, i).height);
    }
    const auto strong = [&](const edge& e, float share) {
        return e.height >= share * strong_edge_factor * e.noise && e.height >= 0.3f * height;
    };
    // Past the signal's end, steps the noise can make.
    std::size_t s = l.edge_count - 1;
    while (s > 0 && held(l, s).height < noise_edge_ratio * held(l, s).noise) {
        --s;
    }
    // The last edge is taken for the step back to rest, half a full one.
    if (!strong(held(l, s), rest_edge_share)) {
        return false;
    }
    const std::size_t last = s;
    // The edges walked, from the last back.
    std::size_t walked[acquire_edges] = {s};
    std::size_t edges = 1;
    while (s > 0 && edges < acquire_edges) {
        const std::size_t b = edge_before(l, s, height);
        if (held(l, b).polarity == held(l, s).polarity ||
            held(l, s).time - held(l, b).time > end_silence_seconds * settings_.rate) {
            break;
        }
        // The first, out of rest, may be half a full edge too.
        if (!strong(held(l, b), 1) &&
            !(strong(held(l, b), rest_edge_share) && (b == 0 || rest_before(l, b, height)))) {
            break;
        }
        s = b;
        walked[edges++] = s;
    }
    // A longer signal whose edges would not fit a clock is no signal to
    // read without one.
    if (edges < 2 || edges >= acquire_edges ||
        held(l, last).time - held(l, s).time < shortest_signal * period_) {
        return false;
    }
    // A two-level signal's edges are the swing between the runs either side
    // of them; a low tone's, only its slope. A run's peak is the largest
    // since the edge walked before it, past a codec's ringing.
    const auto peak = [&](std::size_t after, std::size_t to) {
        float most = 0;
        for (std::size_t i = after + 1; i <= to; ++i) {
            most = std::max(most, held(l, i).peak);
        }
        return most;
    };
    float steepness[acquire_edges] = {};
    std::size_t pairs = 0;
    for (std::size_t k = edges - 1; k > 0; --k) {
        const std::size_t w = walked[k];
        const float before = k + 1 < edges ? peak(walked[k + 1], w) : held(l, w).peak;
        const float swing = before + peak(w, walked[k - 1]);
        steepness[pairs++] = swing > 0 ? held(l, w).height / swing : 0;
    }
    std::nth_element(steepness, steepness + pairs / 2, steepness + pairs);
    if (steepness[pairs / 2] < few_edges_steepness) {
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
    state_ = state::reading;
    chosen_ = lane_index;
    if (settings_.channel == channel_choice::automatic) {
        report_.channel = static_cast<unsigned>(lane_index);
    }
    lane& l = lanes_[lane_index];
    clock_ = line_fit{};
    clock_.prior = period;
    clock_solved_ = false;
    // The meter sees the samples from this block on: the runs before it
    // are only the neighbours of the bits it measures.
    meter_.start(period_, frames_seen_, false);
    speed_unknown_ = speed_unknown_ || acquired_ambiguous_;
    l.finder.lock(full_height_, held(l, start).noise, clean_start_, held(l, start).rest);
    // What the runs are like, from the edges the signal was found by, whose
    // runs are judged by it in turn: their median and the median of their
    // deviations from it, which the few that are odd do not move.
    float against[lane::ring];
    float ratio[lane::ring];
    std::size_t n = 0;
    for (std::size_t i = start + 1; i < l.edge_count && full_height_ > 0; ++i) {
        if (held(l, i).height >= weak_inside_fraction * full_height_) {
            against[n] = held(l, i).against / full_height_;
            ratio[n++] = held(l, i).height / full_height_;
        }
    }
    against_.start(against, n);
    ratio_.start(ratio, n);
    rise_ = learnt{};
    scatter_ = run_scatter{};
    held_rise_count_ = 0;
    // The steps in the runs before the lock are learnt from, not judged:
    // the finder measured them with the thresholds of the noise.
    replaying_ = true;
    for (std::size_t i = start; i < l.edge_count; ++i) {
        // Weak edges the finder, now locked, would not have seen.
        if (i == start || held(l, i).height >= weak_inside_fraction * full_height_) {
            track_clock(held(l, i));
        }
    }
    replaying_ = false;
}

// Whether the signal's first edge found, a full one after rest, follows a
// single bit whose step out of rest was too weak to find (a head loss near
// 2500 Hz leaves a lone bit at half height little of its level, under
// hiss): the level of the bit before it stands against it by about half a
// full edge, and the level of the bit before that is the rest's, measured
// two bits further back still.
bool decoder::missed_first_bit(const edge& e) const {
    const float p = static_cast<float>(e.polarity);
    const float bit = -p * (e.rest - e.rest_back3) / full_height_;
    const float earlier = std::fabs(e.rest_back1 - e.rest_back3) / full_height_;
    return bit >= missed_bit_least && bit <= missed_bit_most && earlier <= missed_bit_rest;
}

// Stage 3 and 4 for a recording: each edge ends a run, whose length in bit
// periods is read from the clock, and moves the clock on.
void decoder::track_clock(const edge& e) {
    if (report_.how == reading::none) {
        if (clean_start_ && e.height > rest_edge_fraction * full_height_ && missed_first_bit(e)) {
            // The step out of rest, one bit before this edge, too weak for
            // the finder: the signal starts there, and its first byte is
            // uncertain.
            edge first = e;
            first.time -= clock_.prior;
            first.centre -= clock_.prior;
            first.height = rest_edge_share * full_height_;
            first.polarity = -e.polarity;
            track_clock(first);
            add_place(place_kind::weak_start, 0, 0, first.time / settings_.rate, 0);
            track_clock(e);
            return;
        }
        report_.how = reading::edges;
        start_time_ = e.time;
        last_edge_time_ = e.time;
        last_edge_centre_ = e.centre;
        last_edge_height_ = e.height;
        last_edge_before_ = e.before;
        last_polarity_ = e.polarity;
        clock_.sw = 1;
        clock_.prior_weight = prior_weight;
        clock_solved_ = false;
        if (!clean_start_ || e.height > rest_edge_fraction * full_height_) {
            add_place(place_kind::starts_inside, 0, 0, e.time / settings_.rate, 0);
        }
        return;
    }
    // A weak edge waits for the next. A weak one back so soon after it
    // makes with it a codec's spurious pulse, which no bit of the signal
    // makes (its edges are full ones, a bit or more apart): the run goes on
    // through both. Weaker still, the two may be as far apart as a bit:
    // most likely a codec's pulse too, but the run is not certain.
    if (pulse_pending_) {
        pulse_pending_ = false;
        const double apart = (e.time - pulse_edge_.time) / current_period();
        const float stronger = std::max(e.height, pulse_edge_.height) / full_height_;
        const bool pulse = stronger < spurious_pulse_height && apart < spurious_pulse_bits;
        const bool long_pulse = stronger < long_pulse_height && apart < long_pulse_bits;
        if (e.polarity == pulse_edge_.polarity && apart < split_step_bits && !e.collapsed &&
            !doubtful(pulse_edge_.time, e.time)) {
            // The weak edge was the first part of this one, a step that a
            // codec split (or a band-limited edge's ringing, with hiss): the
            // run ends here, certain if this edge is as high as a full one
            // is and came within a bit or so. Further on, the weak edge may
            // have been a short dropout's, with an edge the other way lost
            // in it: unless the level between the two went on only the weak
            // edge's way (AC coupling's droop), never back, or unless the
            // weak edge was a codec's overshoot settling: the level between
            // the two stayed most of a full edge from where this edge took
            // it, and the whole step from before the weak edge was more
            // than a full one, which no dropout's level makes.
            const double back = (e.before - (pulse_edge_.before +
                                             static_cast<float>(e.polarity) * pulse_edge_.height)) *
                                -e.polarity;
            const double held_off = e.height - std::max(0.0, back);
            const double whole_step = pulse_edge_.height + held_off;
            const bool overshoot = held_off >= overshoot_held * full_height_ &&
                                   whole_step >= overshoot_step * full_height_;
            pulse_doubt_ = pulse_doubt_ || e.height < odd_low * full_height_ ||
                           (apart >= long_pulse_bits && back > 0 && !overshoot);
            split_step_ = true;
        } else if ((pulse || long_pulse) && !e.collapsed && !doubtful(pulse_edge_.time, e.time)) {
            pulse_doubt_ = pulse_doubt_ || !pulse;
            return;
        } else {
            count_run(pulse_edge_);
        }
    }
    if (e.height < spurious_pulse_height * full_height_ && !e.collapsed) {
        pulse_edge_ = e;
        pulse_pending_ = true;
        return;
    }
    count_run(e);
}

// The weak edge held back, if any, is read.
void decoder::flush_pulse() {
    if (pulse_pending_) {
        pulse_pending_ = false;
        count_run(pulse_edge_);
    }
}

void decoder::solve_clock() {
    clock_.solve(solved_offset_, solved_slope_);
    solved_offset_periods_ = solved_offset_ / solved_slope_;
    clock_solved_ = true;
}

double decoder::current_period() const {
    double offset = 0, slope = 0;
    clock_.solve(offset, slope);
    return slope;
}

// The class of a run of bits by its length: 1, 2, 3 or more.
std::size_t decoder::run_class(std::uint64_t bits) {
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(bits, 1), bias_classes) - 1);
}

// The class of a whole of one or more bits, as run_class gives it, read
// off the double.
std::size_t decoder::whole_class(double whole) {
    return whole < 2 ? 0 : whole < 3 ? 1 : bias_classes - 1;
}

// What the last run taught of the bias and the heights, learnt now.
void decoder::learn_pending() {
    if (pending_bias_.row < bias_classes) {
        bias_[pending_bias_.row][pending_bias_.column].learn(pending_bias_.value);
        pending_bias_.row = bias_classes;
    }
    if (pending_height_.row < bias_classes) {
        height_after_[pending_height_.row].learn(pending_height_.value);
        pending_height_.row = bias_classes;
    }
}

// The length of a run as it would read without the band limit's bias, if
// it is whole bits long, and that whole.
double decoder::unbiased(double length, double whole) const {
    if (run_before_ == 0 || whole < 1) {
        return length;
    }
    const learnt& b = bias_[whole_class(whole)][before_class_];
    return b.count < bias_learnt_runs ? length
                                      : length - std::max(-most_bias, std::min(most_bias, b.mean));
}

// The run that edge e ends: its length, measured from the last edge itself
// (whose time is known far better than the line follows the wow and
// flutter), in bit periods of the clock as it stands.
void decoder::count_run(const edge& e) {
    // The clock's line, solved once: nothing below changes it before the
    // edge joins it.
    if (!clock_solved_) {
        solve_clock();
    }
    const double offset = solved_offset_, slope = solved_slope_;
    learn_pending();
    // The run's length from the last edge, and from where the clock's line
    // puts the last edge; read as the mix of the two that has scattered
    // least about the wholes counted.
    const double from_edge = (e.centre - last_edge_centre_) / slope;
    const double from_line = from_edge - solved_offset_periods_;
    const double length = from_edge + scatter_.weight * (from_line - from_edge);
    // The whole the length is nearest once unbiased, unbiased as that whole.
    // When unbiasing as the nearest whole takes the length past half a bit,
    // the two wholes either side are each unbiased as themselves, and the
    // nearer kept: the bias of one class is no reason to read a run as
    // another that it is further from.
    const double nearest = nearest_whole(length);
    const double first = unbiased(length, nearest);
    double whole = nearest_whole(first);
    double off = (whole == nearest ? first : unbiased(length, whole)) - whole;
    if (whole != nearest && std::fabs(first - nearest) < std::fabs(off)) {
        whole = nearest;
        off = first - nearest;
    }
    const double tolerance =
        whole <= surely_counted_run
            ? whole_tolerance
            : whole_tolerance * std::max(0.0, (longest_certain_run - whole) /
                                                  (longest_certain_run - surely_counted_run));
    bool certain = std::fabs(off) <= tolerance && whole < longest_certain_run;
    // Uncertain for its length alone, so far: a bit more or less than read.
    const bool length_doubt = !certain && whole >= 1 && whole <= surely_counted_run;
    place_kind kind = whole > longest_certain_run || std::fabs(off) <= whole_tolerance
                          ? place_kind::run_too_long
                          : place_kind::run_not_whole;
    // Which way the count may be off, whatever else makes the run uncertain:
    // a run too far from its whole may hold a bit more or less than it is
    // read as; two edges closer than a bit may be none; a run too long, or
    // long with the speed unknown, either.
    bool may_be_short = !certain && off > 0;
    bool may_be_long = !certain && off < 0;
    if (whole < 1) {
        whole = 1;
        certain = false;
        kind = place_kind::edges_too_close;
        may_be_short = false;
        may_be_long = true;
    }
    if (whole >= longest_certain_run) {
        may_be_short = may_be_long = true;
    }
    if (speed_unknown_ && whole > speed_unknown_run) {
        // Without the speed, only short runs can be counted for sure.
        certain = false;
        kind = place_kind::run_too_long;
        may_be_short = may_be_long = true;
    }
    const double near_bound =
        ratio_.count < learnt_runs
            ? near_miss
            : std::min(1.0, near_miss + near_per_deviation *
                                            std::max(0.0, ratio_.deviation - quiet_deviation));
    if (e.near > near_bound && e.near_step >= noise_edge_ratio * e.noise) {
        // A step towards the level of this edge came before it, too small to
        // be an edge: perhaps a short pulse that the band limit smoothed
        // away. (Under hiss of 20 dB or less, a step the noise can make,
        // with a band-limited edge's ringing, comes near the threshold:
        // that is no sign of a pulse.)
        certain = false;
        kind = place_kind::weak_edges;
    }
    if (e.polarity == last_polarity_) {
        // An edge between them was missed.
        certain = false;
        kind = place_kind::run_not_whole;
    }
    // After a step that a codec split, the second part of the step is the
    // step against the first.
    const bool split = split_step_;
    const double against = full_height_ > 0 && !split ? e.against / full_height_ : 0;
    split_step_ = false;
    if (against * full_height_ > std::max(against_step * full_height_, against_noise * e.noise) &&
        !replaying_ &&
        (against_.count < learnt_runs || against > against_most ||
         against > against_.mean + against_deviations * against_.deviation)) {
        certain = false;
        kind = place_kind::weak_edges;
    }
    // Edges unlike the others: the run before such an edge is uncertain
    // unless the signal ends there, and the run after it is.
    const float ratio = full_height_ > 0 ? e.height / full_height_ : 1.0f;
    const double low =
        ratio_.count < learnt_runs
            ? (upsampler_.factor() > 1 ? interpolated_odd_low : odd_low)
            : std::min<double>(
                  odd_low, std::max(odd_lowest, ratio_.mean - odd_deviations * ratio_.deviation));
    const double short_of =
        full_height_ > 0
            ? (static_cast<float>(e.polarity) * (last_edge_before_ - e.before) - e.height) /
                  full_height_
            : 0;
    const bool odd =
        ratio < low || ratio > odd_high || (ratio < odd_low && short_of >= split_short);
    if (!odd) {
        ratio_.learn(ratio);
        if (whole >= 1) {
            pending_height_ = {whole_class(whole), 0, ratio};
        }
    }
    against_.learn(std::min(against, against_most));
    const bool after_odd = odd_pending_;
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
    if (pulse_doubt_) {
        pulse_doubt_ = false;
        certain = false;
        kind = place_kind::weak_edges;
    }
    // A recording clipped at full scale has edges whose heights the clip
    // cut, as much as a codec's noise moves them, while its runs' levels
    // move no more than a deck's: no codec's allowance is taken from them.
    clipped_ = clipped_ || e.clipped;
    const double codec_rise =
        ratio_.count < learnt_runs || clipped_
            ? 0
            : rise_per_deviation * std::max(0.0, ratio_.deviation - rise_quiet) * full_height_;
    // A rise is judged by the largest that is no notch; the rises learnt are
    // the runs' largest, notches and all, from the runs that did not rise by
    // them, so that a codec's notches leave the bound where its other rises
    // set it.
    const double rise = full_height_ > 0 ? e.lasting_rise / full_height_ : 0;
    const double any_rise = full_height_ > 0 ? e.rise / full_height_ : 0;
    // (The level rises the way a split step's first part went through the
    // second part itself: whether it came back between them was asked when
    // the two were found.)
    const bool rises_known = rises_learnt();
    const double rise_floor =
        std::max<double>(rise_step * full_height_, rise_noise * e.noise) + codec_rise;
    const auto rises_by = [&](double height, double share) {
        return !split && height > rise_floor &&
               (!rises_known || share > rise_most || share > learnt_rise_bound());
    };
    const bool risen = rises_by(e.lasting_rise, rise);
    if (!rises_by(e.rise, any_rise) && whole >= rise_measured_bits) {
        rise_.learn(any_rise);
        if (held_rise_count_ > 0 && rise_.count >= held_rises_judged_runs) {
            judge_held_rises(true);
        }
    }
    const bool fell = e.collapsed || doubtful(last_edge_time_, e.time);
    // A rise that only the rises not yet learnt make uncertain waits for them.
    const bool held = risen && !rises_known && certain && !fell && rise <= rise_most &&
                      held_rise_count_ < held_rises_capacity;
    if (fell || risen) {
        certain = false;
        kind = place_kind::dropout;
    }
    const auto run = static_cast<std::uint64_t>(whole);
    if (may_be_short) {
        read_short_.note(bit_count_, bit_count_ + run - 1, last_edge_time_ / settings_.rate);
    }
    if (may_be_long) {
        read_long_.note(bit_count_, bit_count_ + run - 1, last_edge_time_ / settings_.rate);
    }
    // The meter takes each bit's level where the clock puts its centre, not
    // halfway between the edges as timed: a band-limited edge comes early or
    // late by the bits about it, and a level taken where it moves with them
    // is no longer a linear function of the bits (at 11025 Hz a clean copy
    // then measures 49 dB rather than 63).
    for (std::uint64_t i = 0; i < run && !meter_.full(); ++i) {
        meter_.add(last_edge_time_ + offset + (static_cast<double>(i) + 0.5) * slope, certain);
    }
    if (held) {
        held_rises_[held_rise_count_++] = {bit_count_, bit_count_ + run - 1,
                                           last_edge_time_ / settings_.rate, rise};
    } else if (!certain) {
        ++doubtful_runs_;
        if (length_doubt && kind == place_kind::run_not_whole && e.polarity != last_polarity_ &&
            !after_odd) {
            ++length_only_runs_;
            // An odd edge at its end is a doubt unless it is the signal's
            // clear return to rest.
            length_only_odd_ = odd;
            length_only_short_ = may_be_short;
            length_only_end_ = bit_count_ + run;
            length_only_level_ = last_polarity_ > 0;
        }
        add_place(kind, bit_count_, bit_count_ + run - 1, last_edge_time_ / settings_.rate,
                  kind == place_kind::odd_edge ? odd_ratio_ : length);
    }
    if (odd) {
        odd_pending_ = true;
        odd_listed_later_ = certain || held;
        odd_first_bit_ = bit_count_;
        odd_last_bit_ = bit_count_ + run - 1;
        odd_seconds_ = e.time / settings_.rate;
        odd_ratio_ = ratio;
    }
    // A run uncertain only for being too far from whole, but counted as its
    // nearest whole whatever the bias: what the bias and the clock learn
    // from it is as good as from a certain run. Left out, such runs would
    // leave both biased: where the edges' times scatter nearly as far as the
    // tolerance (a copy at 8000 Hz by a resampler that aliases, whose edges
    // fall up to 0.2 of a bit off by where they lie between its samples),
    // the runs that read long are left out far more often than those that
    // read short, and the clock runs a percent fast and the bias a tenth of
    // a bit short, enough to read a run of 2.4 bits as 3.
    const bool plainly_counted = !certain && kind == place_kind::run_not_whole &&
                                 whole == nearest && e.polarity != last_polarity_ && !odd &&
                                 !after_odd;
    if ((certain || plainly_counted) && run_before_ > 0) {
        pending_bias_ = {run_class(run), before_class_, length - whole};
    }
    if (certain || plainly_counted) {
        scatter_.learn(from_edge - whole, from_line - whole);
    }
    run_before_ = run;
    before_class_ = run_class(run);
    put_bits(last_polarity_ > 0, run);

    // The clock: this edge joins the fit. An uncertain run (but one plainly
    // counted) moves the line onto this edge, keeping its slope.
    const double dt = e.time - last_edge_time_;
    if (!certain && !plainly_counted) {
        const double miss = dt - slope * whole;
        clock_.st += miss * clock_.sw;
        clock_.sbt += miss * clock_.sb;
    }
    clock_.move_origin(whole, dt);
    const auto bits = static_cast<std::size_t>(whole);
    clock_.scale(bits < memory_size ? memory_[bits] : least_memory);
    clock_.sw += 1;
    solve_clock();

    if (certain && e.residual_count > 0) {
        residual_sum_ += e.residual;
        residual_count_ += e.residual_count;
    }
    if (certain && slope > 0) {
        const double miss = (dt - slope * whole) / slope;
        timing_sum_ += miss * miss;
        ++timing_count_;
        if (bit_count_ >= drift_after_bits) {
            // The speed, period_ / slope - 1, falls as the slope grows: the
            // slowest and the fastest are those of the longest and the
            // shortest slope, worked out once at the end.
            longest_slope_ = drifted_ ? std::max(longest_slope_, slope) : slope;
            shortest_slope_ = drifted_ ? std::min(shortest_slope_, slope) : slope;
            drifted_ = true;
        }
    }
    last_edge_time_ = e.time;
    last_edge_centre_ = e.centre;
    last_edge_height_ = e.height;
    last_edge_before_ = e.before;
    last_polarity_ = e.polarity;
    if (e.height > 0.6f * full_height_) {
        full_height_ += (e.height - full_height_) * 0.0625f;
    }
    signal_peak_ = std::max(signal_peak_, e.peak);
}

// Whether the edges after runs of every length were learnt, and are as high.
bool decoder::even_heights() const {
    double lowest = height_after_[0].mean, highest = lowest;
    for (const learnt& h : height_after_) {
        if (h.count < learnt_runs) {
            return false;
        }
        lowest = std::min(lowest, h.mean);
        highest = std::max(highest, h.mean);
    }
    return highest - lowest <= even_heights_spread;
}

bool decoder::rises_learnt() const {
    return rise_.count >= rise_learnt_runs;
}

double decoder::learnt_rise_bound() const {
    return rise_.mean + rise_deviations * rise_.deviation;
}

// The rises held until the rises of the runs were learnt, judged against
// them (learnt) or, if they never were, listed.
void decoder::judge_held_rises(bool learnt) {
    for (std::size_t i = 0; i < held_rise_count_; ++i) {
        const held_rise& h = held_rises_[i];
        if (!learnt || h.rise > learnt_rise_bound()) {
            insert_place(place_kind::dropout, h.first_bit, h.last_bit, h.seconds, 0);
        }
    }
    held_rise_count_ = 0;
}

// The height below which the last edge is a return to rest. Through a
// narrow band, the edge after a short run is higher than most (the ringing
// of the edge before adds to it), and so is a return to rest after one: it
// is judged against the edges after runs as long.
double decoder::rest_height() {
    learn_pending();
    const learnt& usual = height_after_[before_class_];
    const double after_run = usual.count < learnt_runs ? 1.0 : std::max(1.0, usual.mean);
    return rest_edge_fraction * after_run * full_height_;
}

void decoder::watch_for_end(std::uint64_t now) {
    if (static_cast<double>(now) - last_edge_time_ > end_silence_seconds * settings_.rate) {
        end_edges(false);
    }
}

// The signal has ended at its last edge: a return to rest, half a full
// edge, unless the input stopped inside the signal.
void decoder::end_edges(bool at_end_of_input) {
    judge_held_rises(rises_learnt());
    // A weak edge after a return to rest, no higher than the noise makes
    // them, with no edge after it: the noise's, not the signal's.
    if (pulse_pending_ && last_edge_height_ < rest_height() &&
        pulse_edge_.height < noise_edge_ratio * pulse_edge_.noise) {
        pulse_pending_ = false;
    }
    flush_pulse();
    state_ = state::ended;
    // A return to rest too weak for the threshold, after a full edge: the
    // step that turned back below it is the last edge. A signal read once it
    // had ended (a short one, all of it found before the lock) wanted no
    // direction: there the step the other way from the last edge is taken,
    // where the bits are not yet whole bytes (at 8000 Hz the return to rest
    // after a run of two, the level already falling with the band's
    // ringing, often stays below the threshold); where they are, the last
    // edge may be the return itself, ringing high, and what follows it the
    // ringing.
    edge weak{};
    bool weak_taken = false;
    const double last_height = last_edge_height_;
    const double last_before = last_edge_before_;
    const int last_polarity = last_polarity_;
    if (bit_count_ > 0 && last_edge_height_ >= rest_height() &&
        lanes_[chosen_].finder.weak_edge(weak, bit_count_ % 8 != 0) &&
        weak.height >= weak_rest_edge * full_height_ && weak.time > last_edge_time_) {
        weak_taken = true;
        count_run(weak);
    }
    // A return to rest is followed by rest: a level that still rises and
    // falls beyond the noise is the signal, too weak to read (a dropout).
    const edge_finder& finder = lanes_[chosen_].finder;
    const double codec_swing =
        rises_learnt() ? std::min(rest_swing_most, learnt_rise_bound()) * full_height_ : 0;
    const bool rest_after =
        finder.swing_since_edge() <=
        std::max({static_cast<double>(rise_step * full_height_),
                  static_cast<double>(rise_noise * finder.noise_threshold()), codec_swing});
    const bool rings_to_rest =
        bit_count_ % 8 == 0 && last_edge_height_ < ringing_rest_edge * full_height_;
    // A dropout that swallows the end fades the level over a few bits, a
    // step too slow for the threshold or one that merges with the edge
    // before it. Where the band is wide (the edges after runs of every
    // length as high), a return to rest is an edge like any other: a step
    // found only below the threshold after a full edge is no return to
    // rest, and neither is an edge higher than returns are from a level
    // short of rest (the fade took part of it before the edge, the rest
    // after it), or one from a level that had all but faded away.
    const bool wide_band =
        static_cast<double>(settings_.rate) / upsampler_.factor() >= wide_band_rate &&
        even_heights();
    const double from_rest =
        finder.rest_known() && last_height > 0
            ? -last_polarity * (last_before - finder.rest_level()) / last_height
            : 1;
    const bool slow_step = weak_taken && wide_band && weak.height >= slow_step_noise * weak.noise;
    const bool short_of_rest =
        !weak_taken && last_height > high_rest_edge * full_height_ &&
        (from_rest < faded_before_rest || (wide_band && from_rest < short_before_rest));
    // Or the fade was still going on at the last edge, an edge of the
    // signal: the level it left, the next run's, falls on to rest within a
    // bit or two, a step back that a return to rest through a wide band
    // does not make (its ringing is smaller), unless the noise or a codec's
    // ringing (the rises learnt) makes steps as large. (Measured after the
    // last edge the finder found, which must be this one.)
    const double back =
        std::fabs(finder.last_edge_time() - last_edge_time_) < 0.5 ? finder.step_back() : 0;
    const bool fading_after = !weak_taken && wide_band && back >= fade_back_edge * last_height &&
                              back >= fade_back_noise * finder.noise_threshold() &&
                              (!rises_learnt() || back > learnt_rise_bound() * full_height_);
    const bool to_rest = bit_count_ > 0 && (last_edge_height_ < rest_height() || rings_to_rest) &&
                         rest_after && !slow_step && !short_of_rest && !fading_after;
    const bool faint = last_edge_height_ < clear_rest_edge * full_height_;
    faint_end_ = faint;
    if (odd_pending_ && odd_listed_later_ && (!to_rest || faint)) {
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
    for (std::size_t i = 0; i < count && state_ != state::done; ++i) {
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
            state_ = state::done;
        }
    }
    full_height_ = static_cast<float>(saved_height);
}

// Stage 3 and 4 for a digital copy: bit k at k/4800 s from the first sample.

void decoder::lock_centres(std::size_t lane_index) {
    how_ = reading::centres;
    state_ = state::reading;
    report_.how = reading::centres;
    chosen_ = lane_index;
    if (settings_.channel == channel_choice::automatic) {
        report_.channel = static_cast<unsigned>(lane_index);
    }
    lane& l = lanes_[lane_index];
    level_ = l.probe_level;
    next_bit_ = 0;
    meter_.start(period_, 0, true);
    meter_copy(l.raw, l.raw_count);
    for (std::size_t i = 0; i < l.probe_count && !has_ended(); ++i) {
        centre_peak_ = std::max(centre_peak_, std::fabs(l.probe[i]));
        centre_bit(l.probe[i], doubtful(static_cast<double>(i) * period_ - 1,
                                        static_cast<double>(i) * period_ + 2));
    }
}

void decoder::read_centres(const float* samples, std::size_t count, std::uint64_t first) {
    lane& l = lanes_[chosen_];
    meter_copy(samples, count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t frame = first + i;
        const float x = samples[i];
        if (has_ended()) {
            if (state_ != state::done && std::fabs(x) >= 0.5f * level_) {
                report_.second_signal = true;
                report_.second_signal_seconds = static_cast<double>(frame) / settings_.rate;
                state_ = state::done;
            }
            continue;
        }
        l.history[frame & 7u] = x;
        centre_peak_ = std::max(centre_peak_, std::fabs(x));
        while (!has_ended() && first_frame_of_bit(next_bit_, period_) + 2 <= frame) {
            const double at = static_cast<double>(next_bit_) * period_;
            centre_bit(centre_value(l.history, at, frame), doubtful(at - 1, at + 2));
        }
    }
}

void decoder::lock_sequence(std::size_t lane_index) {
    how_ = reading::sequence;
    state_ = state::reading;
    report_.how = reading::sequence;
    chosen_ = lane_index;
    if (settings_.channel == channel_choice::automatic) {
        report_.channel = static_cast<unsigned>(lane_index);
    }
    next_bit_ = 0;
    sequence_.start(period_);
    meter_.start(period_, 0, true);
    const lane& l = lanes_[lane_index];
    read_sequence(l.raw, l.raw_count);
}

// A copy's bit k is centred k periods from its first frame.
void decoder::meter_copy(const float* samples, std::size_t count) {
    if (meter_.full()) {
        return;
    }
    meter_.push(samples, count);
    const auto frames = static_cast<double>(meter_.frames());
    std::size_t added = 0;
    while (static_cast<double>(meter_next_bit_) * period_ < frames &&
           added < noise_meter::capacity) {
        meter_.add(static_cast<double>(meter_next_bit_++) * period_, true);
        ++added;
    }
}

void decoder::read_sequence(const float* samples, std::size_t count) {
    meter_copy(samples, count);
    for (std::size_t at = 0; at < count; at += max_block) {
        const std::size_t n = std::min(max_block, count - at);
        for (std::size_t i = 0; i < n; ++i) {
            const float x = std::fabs(samples[at + i]);
            centre_peak_ = std::max(centre_peak_, x);
            if (faded_ && faded_loud_again_ == 0 && x >= faded_level_ &&
                static_cast<double>(sequence_frames_ + at + i) >=
                    static_cast<double>(faded_ringing_bits) * period_) {
                faded_loud_again_ = sequence_frames_ + at + i;
            }
        }
        sequence_.feed(samples + at, n);
        take_sequence();
    }
    sequence_frames_ += count;
}

// The estimator's bits: those it is not sure of, and those near samples
// that were no sound, are uncertain.
void decoder::take_sequence() {
    for (std::size_t i = 0; i < sequence_.bit_count(); ++i) {
        const estimated_bit& b = sequence_.bits()[i];
        const double at =
            tracked_on_ ? tracked_.bit_frame(next_bit_) : static_cast<double>(next_bit_) * period_;
        const double seconds = at / settings_.rate;
        if (doubtful(at - 1, at + 2)) {
            add_place(place_kind::dropout, bit_count_, bit_count_, seconds, 0);
        } else if (faded_ &&
                   (faded_loud_again_ == 0 ||
                    at < static_cast<double>(faded_loud_again_) + faded_margin_bits * period_)) {
            add_place(place_kind::weak_bits, bit_count_, bit_count_, seconds, 0);
        } else if (b.reliability < sequence_estimator::certain_reliability) {
            add_place(place_kind::unsure_bits, bit_count_, bit_count_, seconds, b.reliability);
        }
        put_bit(b.one != settings_.invert);
        ++next_bit_;
        report_.end_seconds = (at + period_ / 2) / settings_.rate;
    }
    sequence_.clear_bits();
    if (tracked_on_ && tracked_.ended() && state_ == state::reading) {
        state_ = state::ended;
    }
}

// At the end of the input: the bits up to its last frame, their last
// neighbours standing in for those beyond it.
void decoder::finish_centres() {
    if (has_ended()) {
        return;
    }
    const lane& l = lanes_[chosen_];
    const std::uint64_t bits =
        static_cast<std::uint64_t>(std::floor(static_cast<double>(frames_seen_) / period_ + 0.5));
    const std::uint64_t last = frames_seen_ - 1;
    while (!has_ended() && next_bit_ < bits) {
        const double at = static_cast<double>(next_bit_) * period_;
        centre_bit(centre_value(l.history, at, last), doubtful(at - 1, at + 2));
    }
    if (!has_ended()) {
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
    state_ = state::ended;
}

// Output.

void decoder::put_bit(bool level) {
    meter_.decide(level);
    partial_ = (partial_ << 1) | (level ? 1u : 0u);
    ++bit_count_;
    if (++partial_bits_ == 8) {
        const auto byte = static_cast<unsigned char>(partial_);
        const std::uint64_t at = bit_count_ / 8 - 1;
        if (at == 0 || byte != last_byte_) {
            same_from_ = at;
        }
        last_byte_ = byte;
        if (out_size_ < sizeof out_) {
            out_[out_size_++] = byte;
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
    if (report_.listed > 0) {
        uncertain_place& last = report_.places[report_.listed - 1];
        if (last.kind == kind && first_byte <= last.last_byte + 1) {
            last.last_byte = std::max(last.last_byte, last_byte);
            return;
        }
    }
    ++report_.uncertain;
    list_place(report_, report_.listed, {first_byte, last_byte, seconds, kind, measured});
}

// A place found after places further on were listed: listed in its order
// among them.
void decoder::insert_place(place_kind kind, std::uint64_t first_bit, std::uint64_t last_bit,
                           double seconds, double measured) {
    const std::uint64_t first_byte = first_bit / 8;
    std::size_t at = report_.listed;
    while (at > 0 && report_.places[at - 1].first_byte > first_byte) {
        --at;
    }
    if (at == report_.listed) {
        add_place(kind, first_bit, last_bit, seconds, measured);
        return;
    }
    ++report_.uncertain;
    list_place(report_, at,
               {first_byte, std::max(first_bit, last_bit) / 8, seconds, kind, measured});
}

void decoder::finish() {
    if (finished_) {
        return;
    }
    if (upsampler_.factor() > 1) {
        feed_frames(upsampled_, upsampler_.finish(upsampled_));
    }
    finished_ = true;
    if (state_ <= state::acquiring && frames_seen_ > 0) {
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
            for (std::size_t c = 0; c < lane_count_ && state_ <= state::acquiring; ++c) {
                double period = 0;
                std::size_t start = 0;
                if (acquire(lanes_[c], period, start)) {
                    lock_edges(c, period, start);
                } else if (few_edges(lanes_[c], start)) {
                    period = period_;
                    speed_unknown_ = !few_edges_period(lanes_[c], start, period);
                    lock_edges(c, period, start);
                }
            }
        }
    }
    if (how_ == reading::centres) {
        finish_centres();
    } else if (how_ == reading::sequence) {
        if (tracked_on_) {
            tracked_.finish();
        } else {
            sequence_.finish();
        }
        take_sequence();
        state_ = state::ended;
        if (tracked_on_ && !tracked_.start_clear()) {
            add_place(place_kind::starts_inside, 0, 0, tracked_start_seconds(), 0);
        }
        if (tracked_on_ && !tracked_.end_clear()) {
            // Any end tried may be the signal's, and rest or a tone read as
            // bits past it repeats one byte to the end (a hiss loud enough
            // keeps the end from being found there): every bit after the
            // earliest end, or in those repeated bytes, may not be the tape's.
            const std::uint64_t last = bit_count_ == 0 ? 0 : bit_count_ - 1;
            const std::uint64_t from =
                std::min(last - std::min(last, tracked_.end_reach()), same_from_ * 8);
            insert_place(place_kind::ends_inside, from, bit_count_, report_.end_seconds, 0);
        }
    } else if (how_ == reading::edges && !has_ended()) {
        end_edges(true);
    }
    if (state_ >= state::reading) {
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

// Where a tracked copy's signal starts: half a bit before its first bit.
double decoder::tracked_start_seconds() const {
    return (tracked_.bit_frame(0) - tracked_.period() / 2) / settings_.rate;
}

void decoder::count_doubts::note(std::uint64_t first, std::uint64_t last, double at) {
    if (runs == 0) {
        first_bit = first;
        seconds = at;
    }
    last_start = first;
    last_bit = last;
    ++runs;
}

// The bits that a run read a bit short and one read a bit long may have put
// out of place: those between the two, whichever comes first. A run read a
// bit short with none read long after it (or before it) cannot have been,
// as the count of the whole is whole bytes (unless eight of them were),
// unless that count is unsure itself (the signal stopping inside a run, or
// before a gap): then every bit from the first run not counted for sure may
// be out of place.
void decoder::cover_shifts() {
    bool tail_unsure = false;
    for (std::size_t i = 0; i < report_.listed; ++i) {
        const place_kind kind = report_.places[i].kind;
        tail_unsure = tail_unsure || kind == place_kind::ends_inside || kind == place_kind::gap;
    }
    const count_doubts& s = read_short_;
    const count_doubts& l = read_long_;
    if (tail_unsure && (s.any() || l.any()) && bit_count_ > 0) {
        const bool short_first = s.any() && (!l.any() || s.first_bit <= l.first_bit);
        const count_doubts& first = short_first ? s : l;
        insert_place(place_kind::shifted_to_end, first.first_bit, bit_count_ - 1, first.seconds, 0);
        return;
    }
    // The stretches: short then long and long then short, each from one run
    // to a later one (a run that may be either, too long to count, is no
    // pair by itself), and eight or more runs the same way, which make a
    // whole byte; one place over them all.
    bool any = false;
    std::uint64_t from = 0, to = 0;
    double seconds = 0;
    auto take = [&](const count_doubts& first, std::uint64_t last) {
        if (!any || first.first_bit < from) {
            from = first.first_bit;
            seconds = first.seconds;
        }
        to = any ? std::max(to, last) : last;
        any = true;
    };
    if (s.any() && l.any() && s.first_bit < l.last_start) {
        take(s, l.last_bit);
    }
    if (s.any() && l.any() && l.first_bit < s.last_start) {
        take(l, s.last_bit);
    }
    for (const count_doubts* d : {&s, &l}) {
        if (d->runs >= 8) {
            take(*d, d->last_bit);
        }
    }
    if (any) {
        insert_place(place_kind::shifted, from, to, seconds, 0);
    }
}

// A tape image is whole bytes. When one run alone was uncertain, for its
// length alone (too far from its whole, a bit more or less than read: up to
// surely_counted_run bits a speed within a deck's range cannot make it
// more), with every other run counted for sure and the signal starting and
// ending clear of doubt, the count of the whole settles it:
// - when the bits make whole bytes, that run cannot hold a bit more or
//   less: the count would then not be whole bytes. It is counted for sure.
//   (At 8000 Hz an edge falls up to a fifth of a bit off by where it lies
//   between the frames, and runs of 1.25 or 1.75 bits are common on a short
//   tape: a place over each would be no doubt.)
// - when they are a bit short of whole bytes, and that run, the last before
//   the clear return to rest, may have been read a bit short, it was: the
//   bit is added. (At 8000 Hz the return to rest of a run of two, after the
//   ringing of a band limit near half the rate, is often timed a third of a
//   bit early.)
//
// The last run is judged so only below 22050 Hz, where that ringing explains
// its doubt. A dropout that swallows the tape's end fades like a return to
// rest, and the run before it reads off its whole as often as not: above
// that rate a return to rest is timed as well as any edge, and the last
// run's doubt is the one sign of such a fade.
void decoder::count_by_bytes() {
    const bool last = length_only_end_ == bit_count_;
    const bool last_short = partial_bits_ == 7 && length_only_short_ && last;
    if (last && upsampler_.factor() == 1) {
        return;
    }
    if (how_ != reading::edges || (partial_bits_ != 0 && !last_short) || bit_count_ == 0 ||
        report_.uncertain != 1 || report_.listed != 1 || report_.cut_short ||
        report_.places[0].kind != place_kind::run_not_whole || doubtful_runs_ != 1 ||
        length_only_runs_ != 1 || read_short_.runs + read_long_.runs != 1 || held_rise_count_ > 0 ||
        odd_pending_ || faded_ || (length_only_odd_ && faint_end_)) {
        return;
    }
    if (last_short) {
        if (!meter_.full()) {
            meter_.add(last_edge_time_, false);
        }
        put_bits(length_only_level_, 1);
    }
    report_.listed = 0;
    report_.uncertain = 0;
    read_short_ = count_doubts{};
    read_long_ = count_doubts{};
}

void decoder::complete_report() {
    if (how_ == reading::edges) {
        count_by_bytes();
        cover_shifts();
    }
    report_.bits = bit_count_;
    if (partial_bits_ > 0) {
        // A tape image is whole bytes: a bit was lost or gained, at an
        // uncertain place before if there is one, and every byte from there
        // on may be shifted. Read from edges with none, the bits were
        // miscounted where nothing showed it: the first edges, weak, taken
        // for noise before the start, as likely as any; every byte may be.
        // (Bits at their centres, with none, were cut short at the end.)
        std::uint64_t from = how_ == reading::edges && report_.listed == 0 ? 0 : bit_count_ - 1;
        for (std::size_t i = 0; i < report_.listed; ++i) {
            from = std::min(from, report_.places[i].first_byte * 8);
        }
        add_place(place_kind::partial_byte, from, bit_count_ - 1, report_.end_seconds,
                  static_cast<double>(partial_bits_));
        const unsigned missing = 8 - partial_bits_;
        if (out_size_ < sizeof out_) {
            out_[out_size_++] = static_cast<unsigned char>(partial_ << missing);
        }
        partial_ = 0;
        partial_bits_ = 0;
    }
    report_.bytes = (bit_count_ + 7) / 8;
    // Where the signal starts is where every byte's first bit is counted
    // from: an unclear start leaves all of them uncertain.
    for (std::size_t i = 0; i < report_.listed; ++i) {
        uncertain_place& place = report_.places[i];
        if (place.kind == place_kind::starts_inside && report_.bytes > 0) {
            place.last_byte = std::max(place.last_byte, report_.bytes - 1);
        }
    }
    const double rate = settings_.rate;
    float peak = 0;
    if (how_ == reading::edges) {
        report_.start_seconds = start_time_ / rate;
        const double duration = last_edge_time_ - start_time_;
        if (bit_count_ > 0 && duration > 0) {
            report_.speed = static_cast<double>(bit_count_) * period_ / duration - 1;
        }
        if (drifted_) {
            report_.slowest = std::min(period_ / longest_slope_ - 1, report_.speed);
            report_.fastest = std::max(period_ / shortest_slope_ - 1, report_.speed);
        }
        report_.exact_clock = !speed_unknown_ && timing_count_ >= exact_edges &&
                              std::fabs(report_.speed) < exact_speed &&
                              timing_sum_ / static_cast<double>(timing_count_) * period_ * period_ <
                                  exact_timing * exact_timing;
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
    } else if (how_ == reading::sequence) {
        // The estimator's fit is too short for a resampler's ringing: only
        // the meter's figure below is the noise's.
        report_.start_seconds = 0;
        if (tracked_on_) {
            report_.start_seconds = tracked_start_seconds();
            report_.speed = period_ / tracked_.period() - 1;
            // A copy whose clock turned out exact is a digital one.
            report_.clock_followed = !tracked_.clock_exact();
            // The estimator's own misfit, where the meter below has no bits.
            report_.snr_known = true;
            report_.snr_db = -20 * std::log10(std::max(sequence_.noise(), 1e-5));
        }
        peak = tracked_on_ ? tracked_.peak() : centre_peak_;
    } else {
        report_.start_seconds = 0;
        peak = centre_peak_;
        if (residual_count_ > 0) {
            const double variance = residual_sum_ / static_cast<double>(residual_count_);
            report_.snr_known = true;
            report_.snr_db = variance > 0 ? 10 * std::log10(level_ * level_ / variance) : 99;
        }
    }
    // Better, where enough bits were read: the noise about the signal the
    // decided bits make through the channel that fits them best.
    double snr = 0;
    if (faded_) {
        // Its bits are not there to measure against.
        report_.snr_known = false;
    } else if (meter_.measure(snr)) {
        report_.snr_known = true;
        report_.snr_db = snr;
    }
    report_.snr_db = std::min(99.0, report_.snr_db);
    report_.level_dbfs = peak > 0 ? 20 * std::log10(peak) : -200;
}
