// SPDX-License-Identifier: MIT
// A band-limited copy that went through a tape deck, read from its onset to
// its end: the clock recovery's two samples a bit, given to a sequence
// estimator from the bit that starts the signal to the one that ends it.
//
// Where the copy starts is found to a bit: the onset gives it to within
// one, and the estimator is tried from each bit about it, the start taken
// being the one whose first bits it fits far better than any other, and
// clear only when the frames before it hold no tone of alternate bits above
// the rest's (a run of 1010 a resampler all but removed). Where
// it ends is found once the samples have fallen to rest for end_quiet_bits:
// a tape image is whole bytes, so each byte's end about the last loud bit is
// tried, the one whose bits followed by rest fit the samples best taken, and
// it is clear when every other fits far worse. No I/O; memory is the object
// (the estimator it reads with is the caller's).
#ifndef BITPULSE_TRACKED_COPY_HPP
#define BITPULSE_TRACKED_COPY_HPP

#include "signal/decode/clock_recovery.hpp"
#include "signal/decode/sequence_estimator.hpp"

#include <cstddef>
#include <cstdint>

class tracked_copy {
  public:
    // Starts on frames (count of them, the first at frame number first)
    // that hold the rest before the onset and the signal after it, with
    // before more frames of the rest held just ahead of them (frames -
    // before is the first). False when no bit clock is found in them.
    bool start(sequence_estimator& estimator, const float* frames, std::size_t count,
               std::size_t before, std::uint64_t first, std::uint64_t onset, float dc,
               double nominal_period);
    // The next frames; the estimator's bits wait in it. Those before from
    // are not measured for the peak.
    void feed(const float* frames, std::size_t count, std::size_t from = 0);
    // The input has ended.
    void finish();
    // The signal has fallen to rest: nothing more is read.
    bool ended() const {
        return ended_;
    }
    // Whether the start was clear of the starts about it, and the end of a
    // byte's.
    bool start_clear() const {
        return start_clear_;
    }
    bool end_clear() const {
        return end_clear_;
    }
    // Bits from the earliest end tried to the end taken: where the end is
    // not clear, the signal may have stopped anywhere in them, and what
    // follows is rest read as bits.
    std::uint64_t end_reach() const {
        return end_reach_;
    }
    // The frame at which bit k is centred (by the mean period).
    double bit_frame(std::uint64_t k) const;
    double period() const {
        return clock_.mean_period();
    }
    // Whether the clock kept to the nominal period throughout, as a digital
    // copy's does (and a deck's never quite).
    bool clock_exact() const {
        return clock_bits_ > 0 && widest_ <= exact_drift;
    }
    // The period is measured over windows of this many bits.
    static constexpr double exact_drift = 5e-4;
    static constexpr std::uint64_t exact_window = 256;
    // The highest sample, its rest level taken off, from the onset to the
    // end.
    double peak() const {
        return peak_;
    }

    static constexpr std::size_t candidates = 9; // starts tried, bit 0 in the middle
    static constexpr std::size_t middle = candidates / 2;
    // Bits the clock starts before the first start tried: the prefilter's
    // reach, for it to see the signal before each start.
    // Bits before each start whose rest is part of its fit.
    static constexpr std::size_t rest_bits = 4;
    static constexpr std::size_t lead_bits = sequence_estimator::reach / 2 + rest_bits;
    static constexpr std::size_t trial_bits = 1024;
    static constexpr std::size_t hold_bits = 96;
    static constexpr std::size_t end_quiet_bits = 64;
    static constexpr std::size_t end_before = 40;
    static constexpr std::size_t end_after = 8;

  private:
    void take();
    void choose_start(bool at_end);
    static double second_but(const double* misfit, std::size_t a, std::size_t b);
    double settle_backwards(const float* frames, std::size_t count, double period,
                            double clock_start, float dc, double level);
    // Bits the loop runs backwards, at least, before the start.
    static constexpr std::size_t settle_bits = 64;
    double rest_misfit(std::size_t from, std::size_t bits) const;
    // The tone before each start tried, over frames of the rest and the
    // signal (count of them, the first at frame number first).
    void measure_lead_in(const float* frames, std::size_t count, std::uint64_t first,
                         double period);
    void give(std::size_t bits);
    void end_here(bool at_rest);

    sequence_estimator* estimator_ = nullptr;
    clock_recovery clock_;
    double origin_ = 0; // the frame of the clock's first bit centre
    // Samples held, two a bit, from clock bit held_first_ on.
    static constexpr std::size_t held_capacity =
        2 * (lead_bits + trial_bits + candidates + hold_bits + 8);
    float held_[held_capacity] = {};
    std::size_t held_count_ = 0;
    std::uint64_t held_first_ = 0;
    std::uint64_t clock_bits_ = 0; // bits the clock has given
    bool started_ = false;         // the start is chosen
    std::uint64_t first_bit_ = 0;  // the clock bit that is bit 0
    std::uint64_t given_ = 0;      // clock bits given to the estimator
    std::uint64_t last_loud_ = 0;  // the last clock bit not at rest
    bool any_loud_ = false;
    double level_ = 0;
    double smooth_ = 0;
    std::size_t quiet_ = 0;
    bool ended_ = false;
    bool finished_ = false;
    bool start_clear_ = false;
    bool start_at_rise_ = false; // the start chosen lies at the rise
    bool end_clear_ = true;
    std::uint64_t end_reach_ = 0;
    float dc_ = 0;
    double peak_ = 0;
    double nominal_ = 10;
    double widest_ = 0; // the period's widest drift from nominal, relative
    double span_ = 0;   // frames from the first bit centre, at the last window
    double onset_ = 0;  // the frame at which the signal rose out of rest
    double rise_ = 0;   // the frame at which it first rose to half its peak
    // Each start tried: the strongest line of alternate bits before it,
    // against the hiss at half and one and a half times that tone's
    // frequency (0: not measured).
    double lead_in_tone_[candidates] = {};
};

#endif
