// SPDX-License-Identifier: MIT
// Reading a band-limited copy of bitpulse's 4800 Hz WAV file.
//
// A sound system that resamples bitpulse's WAV file filters it steeply
// below 2400 Hz, half its rate: the pattern 1010 sits there, so at the bit
// centres of such a copy its eye is nearly closed, and the ringing of the
// filter reaches tens of bits either side. The bits are still all there: the
// copy is a known two-level sequence through a fixed linear filter. This
// stage reads them as a modem's receiver does:
// 1. The clock is exact (a digital copy): bit k is centred at k periods from
//    the first frame, plus a phase found from the first bits. The samples
//    are brought to two a bit by interpolation.
// 2. A prefilter (whitening and shortening the resampler's response) and a
//    short monic target are fitted by least squares against tentative
//    decisions (the signs at the bit centres), then refitted once against
//    the sequence estimator's own decisions.
// 3. A Viterbi decoder over that target (eight states), run forwards and
//    backwards over a block, gives each bit its value and its reliability:
//    how much worse, in units of the measured noise, the best sequence with
//    that bit the other way fits the copy.
// A copy that went through a tape deck comes instead as two samples a bit
// from the clock recovery (start_halves, feed_halves); its channel is
// refitted on every block's decisions, so that it is followed as the deck's
// level and response drift.
// Blocks overlap, so that every bit given has a long stretch of signal
// after it; memory is the object, whatever the length of the copy. No I/O.
#ifndef BITPULSE_SEQUENCE_ESTIMATOR_HPP
#define BITPULSE_SEQUENCE_ESTIMATOR_HPP

#include <cstddef>
#include <cstdint>

struct estimated_bit {
    bool one = false;
    // The path-metric difference to the best sequence with this bit the
    // other way, in units of the noise variance measured about the fit.
    float reliability = 0;
};

class sequence_estimator {
  public:
    // A bit is certain at this reliability and above. The reliability is a
    // path-metric difference in units of the noise variance: for Gaussian
    // noise the odds against the bit are exp(reliability / 2), so 16 leaves
    // about one chance in 3000 at the threshold itself, where a copy's bits
    // lie in the thousands; a numpy model of this receiver found it the
    // level below which its wrong bits lay, through hiss down to 6 dB.
    static constexpr float certain_reliability = 16;

    // Bits the stage gives at a time, and the stretch of signal after them
    // that it reads before it gives them.
    static constexpr std::size_t block_bits = 4096;
    static constexpr std::size_t lookahead_bits = 512;
    // The prefilter's reach either side of a bit centre, in half bits.
    static constexpr std::size_t reach = 20;
    static constexpr std::size_t prefilter_taps = 2 * reach + 1;
    // The target's taps after its first (fixed at one): eight states.
    static constexpr std::size_t memory = 3;
    static constexpr std::size_t states = 1u << memory;

    // Starts a copy whose bit k is centred at k * frames_per_bit frames.
    void start(double frames_per_bit);
    // Starts a copy given as two samples a bit (the bit centre, then the
    // boundary after it), bit 0 first, its bits before it taken to be at
    // rest. before, if given, holds the 2 * reach samples before bit 0's
    // centre, for the prefilter to see (zeros if not).
    void start_halves(const float* before = nullptr);
    // Takes the next of those samples, in order, as feed does.
    void feed_halves(const float* halves, std::size_t count);
    // The misfit of the first block's first bits (bits of them, at most
    // start_reach), in units of the noise variance: a copy read from one bit
    // too early or too late fits them far worse than from its true start.
    double start_misfit(std::size_t bits = start_bits) const {
        return start_sums_[bits < start_reach ? bits : start_reach];
    }
    static constexpr std::size_t start_bits = 8;
    static constexpr std::size_t start_reach = 16;
    // The prefilter's output for the prefilter_taps half-bit samples from
    // window on (centred on a bit), and the noise variance about the fit,
    // in the same units.
    double prefiltered(const float* window) const;
    double noise_variance() const {
        return noise_;
    }
    // The copy given as halves has ended, and the samples fed after it are
    // at rest: its end is the bit count, among earliest, earliest + step,
    // ... up to latest, whose bits followed by rest fit all of them best.
    void finish_open(std::uint64_t earliest, std::uint64_t latest, std::size_t step);
    // The end taken, in bits, and how much worse the next best end fits, in
    // units of the noise variance; the first end tried whether it was the
    // best (an end before it may fit better still).
    std::uint64_t end_bits() const {
        return end_bits_;
    }
    double end_margin() const {
        return end_margin_;
    }
    bool end_at_earliest() const {
        return end_at_earliest_;
    }
    // How much better, in units of the noise variance, an end between the
    // steps fits than the end taken: far better when the copy was read from
    // a start that is a few bits off.
    double end_off_step() const {
        return end_off_step_;
    }
    // Whether the best end over every bit lies one bit after the end taken,
    // the bit it adds the same as the last: the last run read a bit longer,
    // as ffmpeg's copy leaves it, holding its last bit's level past where
    // that bit ends.
    bool end_held() const {
        return end_held_;
    }
    // The misfit per bit of the end_window bits before the end taken and the
    // rest just after them, in the same units: the noise there, with what
    // the fit does not follow of a copy's last bits.
    double end_local_misfit() const {
        return end_local_;
    }
    static constexpr std::size_t end_window = 12;
    // Whether the copy's first three bits, or its last three, alternate: a
    // resampler all but removes a run of 1010, and one more bit of it may
    // lie hidden before or after it.
    bool alternates_at_start() const {
        return alternates(first_three_);
    }
    bool alternates_at_end() const {
        return alternates(previous_ & 7u);
    }
    // Whether any three bits in a row alternate among the first or the last
    // anchor_bits: a run of 1010 all but removed may have been read as rest,
    // or as one bit more or less, next to such bits.
    static constexpr std::size_t anchor_bits = 6;
    bool alternates_near_start() const {
        return alternates_within(first_six_);
    }
    bool alternates_near_end() const {
        return alternates_within(previous_);
    }
    // Takes the next frames of the copy, in order. Decided bits wait in
    // bits() until clear_bits(): take them after every feed; at most
    // block_bits come of one feed.
    void feed(const float* samples, std::size_t count);
    // The copy has ended: its last bits are given (bits whose centre lies
    // before the last frame, to the nearest bit).
    void finish();

    const estimated_bit* bits() const {
        return out_;
    }
    std::size_t bit_count() const {
        return out_count_;
    }
    void clear_bits() {
        out_count_ = 0;
    }
    // The noise's deviation about the fit, relative to the signal's level.
    double noise() const {
        return noise_ratio_;
    }
    // Whether the last block read is a two-level sequence through a linear
    // filter, as a copy is, and not noise or something else.
    bool fits() const;

  private:
    static constexpr std::size_t span_bits = block_bits + lookahead_bits;
    // Half-bit samples kept: a block with its lookahead, and the reach of
    // the prefilter either side.
    static constexpr std::size_t half_capacity = 2 * span_bits + 2 * reach + 16;
    static constexpr std::size_t unknowns = prefilter_taps + memory;

    void interpolate_to(std::uint64_t last_frame, bool at_end);
    void process(std::size_t bits, bool final);
    void process_end(std::size_t bits, std::size_t earliest, std::size_t latest, std::size_t step);
    void fit_tentative(std::size_t bits, std::size_t prefiltered, bool final);
    void judge(std::size_t bits);
    double rest_cost(std::size_t end, unsigned state, std::size_t through) const;
    void prefilter(std::size_t bits);
    void measure_start(std::size_t bits);
    float pre_start_or(std::uint64_t bit, std::size_t k, std::size_t j) const;
    void fit(std::size_t bits, std::size_t stride = 1, bool at_end = false);
    static constexpr std::size_t refit_stride = 4;
    void viterbi(std::size_t bits, bool final, float* reliability);
    void give(std::size_t bits, const float* reliability);

    double period_ = 10;
    double phase_ = 0; // frames
    bool halves_mode_ = false;
    std::uint64_t halves_fed_ = 0;
    double start_sums_[start_reach + 1] = {}; // the misfit of the first k bits
    std::uint64_t end_bits_ = 0;
    double end_margin_ = 0;
    double end_off_step_ = 0;
    double end_local_ = 0;
    bool end_held_ = false;
    unsigned first_three_ = 0; // the first three bits, the first in bit 2
    static bool alternates(unsigned three) {
        return three == 2u || three == 5u;
    }
    static bool alternates_within(unsigned bits) {
        for (std::size_t i = 0; i + 3 <= anchor_bits; ++i) {
            if (alternates((bits >> i) & 7u)) {
                return true;
            }
        }
        return false;
    }
    // The first anchor_bits bits, the first in the highest; alternating
    // until that many are given.
    static constexpr unsigned unknown_six = 0x15u;
    unsigned first_six_ = unknown_six;
    bool end_at_earliest_ = false;
    // The last frames, by frame number.
    float history_[8] = {};
    std::uint64_t frames_ = 0;
    // Half-bit samples from half index base_ - reach on: half_[i] is half
    // index base_ - reach + i, where base_ = 2 * first bit not given yet.
    float half_[half_capacity] = {};
    std::size_t half_count_ = 0;
    std::uint64_t next_half_ = 0; // the next half index to interpolate
    std::uint64_t first_bit_ = 0; // the first bit not given yet
    // Decided bits before first_bit_, newest in bit 0 (1 is a one).
    unsigned previous_ = 0;

    bool fitted_ = false;
    bool explained_ = false; // the last block, by the fit
    float peak_ = 0;         // the highest centre seen
    double weights_[prefilter_taps] = {};
    double target_[memory + 1] = {1, 0, 0, 0};
    double noise_ = 1;       // variance about the fit, in target units
    double noise_ratio_ = 1; // deviation about the fit, relative to level

    float z_[span_bits + memory] = {};
    float alpha_[span_bits + 1][states] = {};
    unsigned char decided_[span_bits] = {};
    float reliability_[span_bits] = {};
    static constexpr std::size_t out_capacity = 2 * block_bits + span_bits;
    estimated_bit out_[out_capacity] = {};
    std::size_t out_count_ = 0;
};

#endif
