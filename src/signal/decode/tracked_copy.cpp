// SPDX-License-Identifier: MIT
#include "signal/decode/tracked_copy.hpp"

#include "signal/decode/circle.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// How far about the onset its rise is looked for, in bits: a steep
// resampler rings tens of bits before a step, far below half of it.
constexpr double rise_reach_bits = 32;
// The rise is where the signal first reaches this fraction of its peak
// near the onset: a linear-phase resampler's step crosses half its height
// at the step itself.
constexpr double rise_fraction = 0.5;
// A resampled copy starts at its first bit's centre: the resampler's
// output begins there, its first half bit cut off, so that the copy steps
// out of rest at that centre and the rise lies just after it. Over 1500
// seeded copies through a resampler and a deck, the first bit's centre lay
// from 0.25 bits before the rise to 0.06 after it wherever the first bit
// was strong enough to rise to half the peak, and a bit before that where
// it was not; every start chosen from 0.06 to 1.3 bits after the rise was
// a bit late (the first bit, cut in half, taken for rest), none earlier.
// Such a start is moved a bit earlier, and is clear only when the rise lies
// at least rise_moved_bits before it (a start 0.08 after was the one
// moved wrongly there) and, besides, the trials tell it from every other
// but the one it was moved from; a start not moved is clear where the
// trials pick it by their margin and it lies at the rise, or is the one
// the rise gives. A start chosen at the rise, or a weak first bit's (below)
// whose next lies rise_moved_bits or more after the rise, may have the
// start a bit after it fit nearly as well (its first bit, cut in half,
// taken for rest), but that next start is a bit late by the rise: over
// 4500 seeded copies through a resampler and a deck, 411 starts the
// trials told from every other start by their margin but that one (which
// came within 0.1 to 16) were all read right; every start read a bit late
// at its rise was told by the start before it, the true one (within the
// margin of it, or the misfit falling more from it to the one chosen than
// from the start before it). A start moved to the rise lies at the rise as
// a start not moved does: the 304 there were all read right.
constexpr double rise_before_bits = -0.25;
constexpr double rise_late_bits = 0.06;
constexpr double rise_moved_bits = 0.12;
// A first bit too weak to rise to half the peak (the resampler's output
// cut at its centre, where the bits after it pull it to little) leaves the rise
// at the second bit: the first bit's centre then lay 0.55 to 1.25 bits
// before it, over the same copies. A start there is clear as one at the
// rise is, by the trials' margin.
constexpr double rise_weak_first_bits = -1.25;
constexpr double rise_late_most_bits = 1.3;
// The frames the clock is acquired over, in bits after the rise.
constexpr double acquire_bits = 256;
// A bit is at rest when its two samples are below this fraction of the
// signal's usual peak (a resampled copy's 1010 runs fall to less, but for
// far shorter than end_quiet_bits). The usual peak is followed over ~64
// bits.
// The strength is smoothed over ~8 bits first, so that hiss down to 16 dB
// below the signal stays below.
constexpr double quiet_fraction = 0.3;
constexpr double smooth_bits = 8;
constexpr double level_follow_bits = 64;
// The end is clear when every other end tried misfits by this much more, in
// units of the noise variance, as a bit is certain.
constexpr double end_margin = sequence_estimator::certain_reliability;
// The start is clear when every other start tried misfits the same bits
// (the rest before the earliest start and the first bits after the latest)
// by start_margin more than the chosen one, in units of the noise variance
// each trial measures over the copy's first thousand bits, as a bit is
// certain; and when the start two bits before misfits by no more than twice
// what the start a bit before does. From the true start, each start earlier
// reads one more bit where the copy is still at rest: the first such bit
// costs the most, each after it as much or less. A resampler softens a
// copy's first bit, and a deck's AC coupling bends the level over its first
// bits, so that a start a bit too late may fit better than the true one, by
// up to 32 where nothing else gave it away over 6000 seeded copies through
// a resampler and a deck; the true start then lies a bit before it, and the
// start before that fits worse again by far more, by at least 28 more
// there. The start is clear only when, besides, the end found from the fit
// lies whole bytes after it, with no end between fitting better by
// whole_margin (in units of the misfit per bit there) at the end.
constexpr double start_margin = sequence_estimator::certain_reliability;
constexpr double whole_margin = 9;
// The onset (where the signal's power first rises well above the rest's)
// lies at most this many bits before the centre of the first bit read: over
// 8000 seeded copies through a resampler and a deck, it lay at most 0.24
// bits before where the start was read right, and 24 and more before where
// a tape's first bytes of 0x55 were read as rest.
constexpr double onset_lead_bits = 0.5;
// The last loud bit lies at most this many bits after the end read: over
// the same copies it lay 10 to 20 after it where the end was read right,
// rarely up to 43, and 28 and more where a tape's last bytes of 0x55 were
// read as rest.
constexpr std::uint64_t end_loud_bits = 24;
// One end fixes the bytes for the other, which alternates, when no end
// between byte ends fits better by more than framed_off_step, and the misfit
// per bit about the end taken is at most framed_local_misfit, in units of
// the noise variance. A start read a bit off, though its own trials found it
// clear, leaves the best end a bit off a byte end or the fit about it loose:
// over 3500 seeded copies through a resampler and a deck, half of whose
// tapes start or end alternating, the two such starts had an end between
// byte ends better by 40, or a misfit of 11 a bit; three in four starts
// read right had neither.
constexpr double framed_off_step = 1;
constexpr double framed_local_misfit = 6;
// The line of alternate bits before a start. A run of 1010 is a tone at
// half the bit rate, which a steep resampler all but removes: a tape's first
// bytes of 0x55 may stay below the onset's threshold, be read as rest, and
// the start be found a byte or more late with nothing else to show it.
// Measured narrowband, over windows of lead_in_window_bits (a Hann window,
// its mean taken off so that the DC and the AC coupling's slope add
// nothing), such a run stands out of the hiss: over 1800 seeded copies
// through sox and a worn deck, of tapes starting with 1 to 6 bytes of 0x55,
// every start read a byte or more late had a window before it 16 dB and
// more above the hiss at 16 dB of SNR, 19 dB and more where nothing
// else flagged it; over 1500 seeded copies through a resampler and a deck,
// no start read right had one above 12 dB. The hiss it is measured against
// is the mean power of the lines at lead_in_below and lead_in_above times
// the tone's frequency (two Hann bins and more away from it, where a leader
// of 0x55 and its truncation's ringing leave next to nothing), over every
// window before the first start, at least lead_in_least_windows of them;
// windows step by half a bit. The tone's own line over the rest would do
// as well, but where a leader runs on for more than the frames held before
// the onset (some 200 bytes at 44.1 and 48 kHz), or the recording begins
// inside it, its ringing is that rest, and the leader's end stood no higher
// than 12 dB above it in some seeded copies (tapes of 50 to 2000 bytes of
// 0x55 first, through sox and a deck, some recordings beginning inside
// them); against the lines either side, every start read late by the whole
// leader had a window at 15 dB and more, but one at 12 dB that the trials
// flagged. A start is not clear when a window before its
// first bit holds the line at lead_in_most_ratio times the hiss, nor when
// the recording begins less than lead_in_least_rest_bits before it (the
// rest an onset needs): the leader may have begun before the recording.
using decode_circle::pi;
using decode_circle::rotor;

constexpr double lead_in_window_bits = 16;
constexpr double lead_in_below = 0.5;
constexpr double lead_in_above = 1.5;
constexpr std::size_t lead_in_least_windows = 8;
constexpr double lead_in_least_rest_bits = 64;
constexpr double lead_in_most_ratio = 25; // 14 dB
static_assert(sequence_estimator::start_reach >=
                  sequence_estimator::start_bits + tracked_copy::candidates - 1,
              "the first bits of every start tried reach the last start's");

} // namespace

bool tracked_copy::start(sequence_estimator& estimator, const float* frames, std::size_t count,
                         std::size_t before, std::uint64_t first, std::uint64_t onset, float dc,
                         double nominal_period) {
    // Member by member: a whole new object would be made on the stack first.
    estimator_ = &estimator;
    held_count_ = 0;
    held_first_ = 0;
    clock_bits_ = 0;
    started_ = false;
    first_bit_ = 0;
    given_ = 0;
    last_loud_ = 0;
    any_loud_ = false;
    level_ = 0;
    smooth_ = 0;
    quiet_ = 0;
    ended_ = false;
    finished_ = false;
    start_clear_ = false;
    start_at_rise_ = false;
    end_clear_ = true;
    end_reach_ = 0;
    dc_ = dc;
    peak_ = 0;
    nominal_ = nominal_period;
    widest_ = 0;
    span_ = 0;
    onset_ = static_cast<double>(onset);
    std::fill(lead_in_tone_, lead_in_tone_ + candidates, 0.0);
    if (onset < first || onset - first >= count) {
        return false;
    }
    const auto at = static_cast<std::size_t>(onset - first);
    const auto reach = static_cast<std::size_t>(rise_reach_bits * nominal_period);
    const std::size_t from = at > reach ? at - reach : 0;
    const std::size_t to = std::min(count, at + reach);
    float peak = 0;
    for (std::size_t i = from; i < to; ++i) {
        peak = std::max(peak, std::fabs(frames[i] - dc));
    }
    std::size_t rise = from;
    while (rise < to && std::fabs(frames[rise] - dc) < rise_fraction * peak) {
        ++rise;
    }
    // The rise to within a frame: where the line between the frames about
    // it crosses the fraction.
    rise_ = static_cast<double>(first + rise);
    if (rise > from && rise < to) {
        const double a = std::fabs(frames[rise - 1] - dc), b = std::fabs(frames[rise] - dc);
        if (b > a) {
            rise_ -= (b - rise_fraction * peak) / (b - a);
        }
    }
    const std::size_t span =
        std::min(count - rise, static_cast<std::size_t>(acquire_bits * nominal_period * (1 + 0.1)));
    double period = 0, centre = 0;
    if (!clock_recovery::acquire(frames + rise, span, nominal_period, period, centre)) {
        return false;
    }
    // The centre of bit 0 lies half a bit after the rise: the nearest of the
    // clock's, and the clock starts candidates / 2 bits before it.
    const double c0 = centre + std::floor((period / 2 - centre) / period + 0.5) * period;
    double clock_start =
        static_cast<double>(rise) + c0 - static_cast<double>(lead_bits + middle) * period;
    if (clock_start < period) {
        return false;
    }
    const double level = clock_recovery::mean_level(frames + rise, span);
    // The loop settles over tens of bits, and the first bits are the ones
    // the start is found from: it is run first backwards in time, from the
    // last bit held to the start, and the forward loop starts with the
    // period and the phase it settled on there.
    const double back_period = settle_backwards(frames, count, period, clock_start, dc, level);
    if (back_period > 0) {
        const double centre = static_cast<double>(count - 1) - clock_.next_centre();
        clock_start = centre - std::floor((centre - clock_start) / back_period + 0.5) * back_period;
        period = back_period;
        if (clock_start < period) {
            return false;
        }
    }
    origin_ = static_cast<double>(first) + clock_start;
    measure_lead_in(frames - before, count + before, first - before, period);
    clock_.start(period, clock_start, dc, level);
    feed(frames, count, at);
    return true;
}

// The clock run backwards over frames (count of them), from the last bit
// centre well inside them to clock_start; its period there, and its next
// centre in reversed frames, or 0 when the frames are too few.
double tracked_copy::settle_backwards(const float* frames, std::size_t count, double period,
                                      double clock_start, float dc, double level) {
    const double reach = 4 * period + 8;
    const double last = static_cast<double>(count - 1) - reach;
    if (last - clock_start < static_cast<double>(settle_bits) * period) {
        return 0;
    }
    const double k = std::floor((last - clock_start) / period);
    const double centre = clock_start + k * period;
    clock_.start(period, static_cast<double>(count - 1) - centre, dc, level);
    // Down to a little before clock_start: the loop then holds the centre
    // next to it.
    const auto stop = static_cast<std::size_t>(std::max(0.0, clock_start - 2 * period));
    std::size_t fed = 0;
    const std::size_t total = count - stop;
    // The frames reversed, a piece at a time, in held_: nothing is held yet.
    while (fed < total) {
        const std::size_t n = std::min(held_capacity, total - fed);
        for (std::size_t i = 0; i < n; ++i) {
            held_[i] = frames[count - 1 - fed - i];
        }
        clock_.feed(held_, n);
        clock_.clear_halves();
        fed += n;
    }
    return clock_.period();
}

// Each start's lead_in_tone_, over frames (count of them, the first at
// frame number first) whose bits last period frames.
void tracked_copy::measure_lead_in(const float* frames, std::size_t count, std::uint64_t first,
                                   double period) {
    const auto n = static_cast<std::size_t>(std::lround(lead_in_window_bits * period));
    const auto step = std::max<std::size_t>(1, static_cast<std::size_t>(period / 2));
    const double hann_step = 2 * pi / static_cast<double>(n);
    // The power of the line at omega radians a frame in the window from
    // frame a, its mean taken off, against the noise variance it would show
    // there.
    auto power = [&](std::size_t a, double omega) {
        double sw = 0, sww = 0, sx = 0, sxc = 0, sxs = 0, sc = 0, ss = 0;
        // The Hann window's cosine, from half a step in.
        rotor tone(omega), hann(hann_step, hann_step / 2);
        for (std::size_t i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * hann.c;
            const double x = static_cast<double>(frames[a + i]);
            sw += w;
            sww += w * w;
            sx += w * x;
            sxc += w * x * tone.c;
            sxs += w * x * tone.s;
            sc += w * tone.c;
            ss += w * tone.s;
            tone.turn();
            hann.turn();
        }
        const double mean = sx / sw;
        const double re = sxc - mean * sc, im = sxs - mean * ss;
        return (re * re + im * im) / sww;
    };
    // Half the bit rate, in radians a frame.
    const double omega = pi / period;
    // The first bit's leading edge of each start, in frames from the first.
    double edge[candidates];
    for (std::size_t d = 0; d < candidates; ++d) {
        edge[d] = origin_ - static_cast<double>(first) +
                  (static_cast<double>(lead_bits + d) - 0.5) * period;
    }
    // The hiss's level, from the lines either side of the tone's over every
    // window before the first start.
    const double before = std::min(edge[0], static_cast<double>(count));
    double hiss = 0;
    std::size_t windows = 0;
    for (std::size_t a = 0; static_cast<double>(a + n) <= before; a += step) {
        hiss += 0.5 * (power(a, lead_in_below * omega) + power(a, lead_in_above * omega));
        ++windows;
    }
    if (first == 0 && before < lead_in_least_rest_bits * period) {
        // The recording begins too little before the start to tell a tone
        // from the rest: it may have begun inside a run of alternate bits.
        std::fill(lead_in_tone_, lead_in_tone_ + candidates, HUGE_VAL);
        return;
    }
    if (windows < lead_in_least_windows || hiss <= 0) {
        return; // too few frames held before it, or digital silence
    }
    hiss /= static_cast<double>(windows);
    double strongest = 0;
    std::size_t d = 0;
    for (std::size_t a = 0; d < candidates; a += step) {
        while (d < candidates && (static_cast<double>(a + n) > edge[d] || a + n > count)) {
            lead_in_tone_[d++] = strongest / hiss;
        }
        if (d < candidates) {
            strongest = std::max(strongest, power(a, omega));
        }
    }
}

double tracked_copy::bit_frame(std::uint64_t k) const {
    return origin_ + static_cast<double>(first_bit_ + k) * clock_.mean_period();
}

void tracked_copy::feed(const float* frames, std::size_t count, std::size_t from) {
    for (std::size_t i = from; i < count && !ended_; ++i) {
        peak_ = std::max(peak_, static_cast<double>(std::fabs(frames[i] - dc_)));
    }
    for (std::size_t at = 0; at < count && !ended_; at += clock_recovery::max_feed) {
        clock_.feed(frames + at, std::min(clock_recovery::max_feed, count - at));
        take();
    }
}

void tracked_copy::take() {
    const float* h = clock_.halves();
    for (std::size_t i = 0; i + 1 < clock_.half_count() && !ended_; i += 2) {
        const double strength = std::max(std::fabs(h[i]), std::fabs(h[i + 1]));
        if (clock_bits_ == 0) {
            level_ = strength;
            smooth_ = strength;
        }
        smooth_ += (strength - smooth_) / smooth_bits;
        if (smooth_ >= quiet_fraction * level_) {
            level_ += (strength - level_) / level_follow_bits;
            last_loud_ = clock_bits_;
            any_loud_ = true;
            quiet_ = 0;
        } else {
            ++quiet_;
        }
        if (held_count_ + 2 <= held_capacity) {
            held_[held_count_++] = h[i];
            held_[held_count_++] = h[i + 1];
        }
        ++clock_bits_;
        if (clock_bits_ % exact_window == 0) {
            // The mean period over the last window, from the span of the
            // clock's bit centres.
            const double span = clock_.mean_period() * static_cast<double>(clock_bits_);
            if (clock_bits_ > exact_window) {
                const double window = (span - span_) / static_cast<double>(exact_window);
                widest_ = std::max(widest_, std::fabs(window / nominal_ - 1));
            }
            span_ = span;
        }
        if (any_loud_ && quiet_ >= end_quiet_bits) {
            end_here(true);
            break;
        }
        if (!started_ && held_count_ / 2 >= lead_bits + trial_bits + candidates) {
            choose_start(false);
        }
        if (started_ && held_count_ / 2 > hold_bits) {
            give(held_count_ / 2 - hold_bits);
        }
    }
    clock_.clear_halves();
}

// The misfit of rest in the bits before held bit from, by the trial's
// prefilter, in units
// of its noise variance (the trial is the estimator's own, before it
// starts on the copy): a start a bit too late leaves the signal's first bit
// there, which its bits after it, their channel fitted, do not show.
double tracked_copy::rest_misfit(std::size_t from, std::size_t bits) const {
    double sum = 0;
    for (std::size_t k = 1; k <= bits; ++k) {
        const double z =
            estimator_->prefiltered(held_ + 2 * (from - k) - sequence_estimator::reach);
        sum += z * z;
    }
    return sum / estimator_->noise_variance();
}

// The least misfit of the starts tried but a and b.
double tracked_copy::second_but(const double* misfit, std::size_t a, std::size_t b) {
    double least = 1e30;
    for (std::size_t d = 0; d < candidates; ++d) {
        if (d != a && d != b) {
            least = std::min(least, misfit[d]);
        }
    }
    return least;
}

// Each start about the onset tried on the first bits, with rest before it;
// the best taken.
void tracked_copy::choose_start(bool at_end) {
    const std::size_t held_bits = held_count_ / 2;
    double misfit[candidates];
    std::fill(misfit, misfit + candidates, 1e30);
    std::size_t best = middle;
    for (std::size_t d = 0; d < candidates; ++d) {
        const std::size_t from = lead_bits + d;
        std::size_t n = std::min(trial_bits, held_bits > from ? held_bits - from : 0);
        if (at_end) {
            const std::uint64_t end = last_loud_ + 1;
            n = std::min<std::size_t>(n, end > held_first_ + from
                                             ? static_cast<std::size_t>(end - held_first_ - from)
                                             : 0);
        }
        if (n < sequence_estimator::start_bits) {
            continue;
        }
        estimator_->start_halves(held_ + 2 * from - sequence_estimator::reach);
        estimator_->feed_halves(held_ + 2 * from, 2 * n);
        estimator_->clear_bits();
        estimator_->finish();
        estimator_->clear_bits();
        if (estimator_->fits()) {
            // Every start over the same bits: rest before it from the
            // first start's rest on, its bits up to the last start's
            // start_bits.
            misfit[d] =
                estimator_->start_misfit(sequence_estimator::start_bits + candidates - 1 - d) +
                rest_misfit(from, rest_bits + d);
        }
        if (misfit[d] < misfit[best]) {
            best = d;
        }
    }
    const double second = second_but(misfit, best, best);
    // The copy starts at its first bit's centre, where the rise lies: a
    // start chosen well after the rise is a bit late.
    const double period = clock_.mean_period();
    const double after_rise =
        (origin_ + static_cast<double>(lead_bits + best) * period - rise_) / period;
    bool moved = false;
    if (after_rise > rise_late_bits && after_rise < rise_late_most_bits && best > 0) {
        --best;
        moved = true;
    }
    // Clear only where the trials and the rise agree on the start.
    static_assert(middle >= 2, "two starts are tried before the middle one");
    // A start moved to the rise is clear when it fits far better than every
    // start but the one it was moved from, and the rise lies well before
    // that one; one not moved when the trials and the rise agree on it.
    auto lies_at_rise = [](double bits_after) {
        return bits_after >= rise_before_bits && bits_after <= rise_late_bits;
    };
    const bool at_rise = lies_at_rise(after_rise);
    // A moved start lies a bit before the one the trials chose.
    start_at_rise_ = moved ? lies_at_rise(after_rise - 1) : at_rise;
    if (moved) {
        const double others = second_but(misfit, best, best + 1);
        start_clear_ = after_rise >= rise_moved_bits && others - misfit[best] >= start_margin;
    } else {
        const bool weak_first =
            after_rise >= rise_weak_first_bits && after_rise <= rise_weak_first_bits + 1;
        // The start a bit after the one chosen is no rival where the rise
        // shows it a bit late: the first bit, cut in half, then fits as rest
        // nearly as well, and that start comes close to this one.
        const bool next_late =
            after_rise + 1 >= rise_moved_bits && after_rise + 1 < rise_late_most_bits;
        const double rival = next_late ? second_but(misfit, best, best + 1) : second;
        start_clear_ = (best == middle || at_rise || weak_first) && best >= 2 &&
                       rival - misfit[best] >= start_margin &&
                       misfit[best - 2] - misfit[best - 1] <= misfit[best - 1] - misfit[best];
    }
    first_bit_ = held_first_ + lead_bits + best;
    estimator_->start_halves(held_ + 2 * (lead_bits + best) - sequence_estimator::reach);
    const std::size_t drop = 2 * (lead_bits + best);
    std::memmove(held_, held_ + drop, (held_count_ - drop) * sizeof held_[0]);
    held_count_ -= drop;
    held_first_ = first_bit_;
    started_ = true;
}

void tracked_copy::give(std::size_t bits) {
    bits = std::min(bits, held_count_ / 2);
    estimator_->feed_halves(held_, 2 * bits);
    std::memmove(held_, held_ + 2 * bits, (held_count_ - 2 * bits) * sizeof held_[0]);
    held_count_ -= 2 * bits;
    held_first_ += bits;
    given_ += bits;
}

// The signal has fallen to rest after its last loud bit, or the input has
// ended: every bit held is read, and the end is the whole byte whose bits,
// followed by rest, fit them best.
void tracked_copy::end_here(bool at_rest) {
    ended_ = true;
    if (!started_) {
        choose_start(true);
    }
    const std::uint64_t loud = last_loud_ + 1 > first_bit_ ? last_loud_ + 1 - first_bit_ : 0;
    // Hiss and the AC coupling's tail keep the signal loud for up to three
    // bytes after its last bit, and its last bits may be quieter than the
    // rest: the ends tried lie from end_before bits before the last loud one
    // to end_after after it.
    const std::uint64_t earliest = loud > end_before + 8 ? (loud - end_before) / 8 * 8 : 8;
    const std::uint64_t latest = (loud + end_after + 7) / 8 * 8;
    give(held_count_ / 2);
    estimator_->finish_open(earliest, latest, 8);
    end_reach_ = estimator_->end_bits() > earliest ? estimator_->end_bits() - earliest : 0;
    // A tape image is whole bytes: a signal whose best end lies between
    // byte ends was read from the wrong start, or ends unclearly. But
    // ffmpeg's copy holds its last bit's level for a bit after that bit
    // ends, so that its best end over every bit lies one bit after the
    // byte end, that bit the same as the last: from a start the trials
    // found clear, that is the end's held tail, not a start a bit off.
    // Over 4500 seeded copies through a resampler and a deck, every start
    // the trials found clear whose best end lay a bit after a byte end,
    // repeating the last bit, was read right (227 of them, all ffmpeg's);
    // the one clear start read a bit late had its best end a bit before
    // the byte end, and none of the starts read a bit early (their best
    // end one or two bits after it, held or not) was clear by the trials.
    const bool whole =
        estimator_->end_off_step() < whole_margin * std::max(1.0, estimator_->end_local_misfit()) ||
        (start_clear_ && estimator_->end_held());
    // The signal grows loud within a bit of its first bit's centre: an
    // onset further before it is a bit, or a run of 1010 all but removed,
    // read as rest.
    const bool loud_before = (bit_frame(0) - onset_) / nominal_ > onset_lead_bits;
    // Nor is it clear after a run of 1010 too faint for the onset.
    const bool tone_before = lead_in_tone_[first_bit_ - lead_bits] > lead_in_most_ratio;
    const bool start_found = start_clear_ && whole && !loud_before && !tone_before;
    // And it stays loud for a little while after its last bit, as the
    // low-pass and the AC coupling ring out and the strength is smoothed:
    // loud for longer, it went on with a run of 1010 read as rest.
    const bool loud_after = loud > estimator_->end_bits() + end_loud_bits;
    const bool end_found = at_rest && whole && !loud_after && !estimator_->end_at_earliest() &&
                           estimator_->end_margin() >= end_margin;
    // First or last bits that alternate may hide one more bit of the run
    // beyond them, and the start or the end read a bit off; the other end,
    // when it is clear and no three bits in a row alternate near it, still
    // fixes where the bytes lie, if the best end over every bit, not only
    // over byte ends, is a byte end, and the fit about it is close. A start
    // that lies at the rise is clear, and fixes them, whatever its first
    // bits: the copy steps out of rest there, and a bit of the run hidden
    // before it would leave a start a bit late that the trials fit less
    // well than their margin, or not the best by two. It fixes them even
    // where an end between byte ends fits better: ffmpeg's copy stops one
    // bit after its last bit's centre still at that bit's height, a tail
    // that rest after the last bit does not fit, so that a last run of 0101
    // fits best a bit or two off a byte end; over 4500 seeded copies
    // through a resampler and a deck, every copy whose start lay at the
    // rise and was clear read its last bytes right, fitted so or not.
    const bool framed = estimator_->end_off_step() <= framed_off_step &&
                        estimator_->end_local_misfit() <= framed_local_misfit;
    const bool start_anchors =
        start_found && (start_at_rise_ || (framed && !estimator_->alternates_near_start()));
    const bool end_anchors = end_found && framed && !estimator_->alternates_near_end();
    start_clear_ =
        start_found && (!estimator_->alternates_at_start() || end_anchors || start_at_rise_);
    end_clear_ = end_found && (!estimator_->alternates_at_end() || start_anchors);
}

void tracked_copy::finish() {
    if (finished_) {
        return;
    }
    finished_ = true;
    if (!ended_ && estimator_ != nullptr) {
        end_here(false);
    }
}
