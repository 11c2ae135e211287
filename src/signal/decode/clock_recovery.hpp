// SPDX-License-Identifier: MIT
// The bit clock of a band-limited copy that went through a tape deck.
//
// A copy of bitpulse's 4800 Hz WAV file made by a steep resampler has no
// energy above 2400 Hz, half the bit rate: it has no excess bandwidth, so
// the square of the signal shows no line at the bit rate, and its edges
// vanish in the runs of 1010. The rectified signal |y| does have a line at
// the bit rate, whose phase keeps to the bit centres through random data and
// 1010 runs alike. Played through a deck, the copy's clock runs off by the
// tape's speed and wobbles with its wow and flutter. This stage:
// 1. tells such a copy from a signal with edges, by its spectrum above
//    2400 Hz (band_limited);
// 2. finds where the signal rises out of rest (onset_watch);
// 3. finds the speed and the phase of the line of |y| over the first bits
//    (acquire);
// 4. follows the clock from there with an early-late detector on |y| and a
//    second-order loop, and brings the samples, their DC removed, to two a
//    bit (the bit centre, then the boundary after it) by cubic
//    interpolation.
// It knows nothing of the bits: the sequence estimator reads the samples it
// gives. No I/O; memory is the object.
#ifndef BITPULSE_CLOCK_RECOVERY_HPP
#define BITPULSE_CLOCK_RECOVERY_HPP

#include <cstddef>
#include <cstdint>

// Whether a stretch of a signal (frames at rate per second) is band-limited
// below 2400 Hz, as a resampled copy is: the power between 2500 and
// 3300 Hz, against the whole, is far below that of held levels even after
// heavy head loss.
bool band_limited(const float* frames, std::size_t count, double rate);

// Where a signal rises out of rest, one frame at a time.
class onset_watch {
  public:
    void start(double frames_per_bit);
    // Takes frame number n (from 0, in order). True once a signal has been
    // loud for confirm_bits after rest.
    bool feed(float x, std::uint64_t n);
    bool found() const {
        return found_;
    }
    // Loud since onset(), not yet for confirm_bits.
    bool loud() const {
        return loud_;
    }
    // The frame at which the signal first crossed half its level.
    std::uint64_t onset() const {
        return onset_;
    }
    // The rest level (the DC offset) before the onset.
    float rest() const {
        return static_cast<float>(dc_);
    }
    // Bits the signal must stay loud to count as one.
    static constexpr double confirm_bits = 320;

  private:
    double period_ = 10;
    double dc_ = 0;
    double rest_power_ = 0;
    double power_ = 0;
    double peak_ = 0;
    std::uint64_t rest_frames_ = 0;
    std::uint64_t loud_since_ = 0;
    std::uint64_t onset_ = 0;
    bool loud_ = false;
    bool found_ = false;
};

class clock_recovery {
  public:
    // Finds the speed and the bit phase of a signal from its first frames
    // (count of them, from the onset on): the period in frames and the frame
    // position, from the first frame given, of a bit centre near its start.
    // False when the line is too weak to tell.
    static bool acquire(const float* frames, std::size_t count, double nominal_period,
                        double& period, double& centre);

    // Starts the loop on a copy whose bit centres lie at centre + k * period
    // frames from the first frame that feed will take, with rest at dc and
    // the mean |y| of the signal at level (the rest before it must not move
    // the loop).
    void start(double period, double centre, float dc, double level);
    // The mean |y| of frames (count of them) about their own mean.
    static double mean_level(const float* frames, std::size_t count);
    // Takes the next frames. The samples made wait in halves() until
    // clear_halves(): take them after every feed of up to max_feed frames.
    void feed(const float* frames, std::size_t count);
    static constexpr std::size_t max_feed = 4096;

    const float* halves() const {
        return out_;
    }
    std::size_t half_count() const {
        return out_count_;
    }
    void clear_halves() {
        out_count_ = 0;
    }
    // The period the loop follows now, in frames, and the mean one since
    // the start.
    double period() const {
        return period_;
    }
    double mean_period() const;
    // The next bit centre, in frames from the first frame fed.
    double next_centre() const {
        return next_;
    }
    // Bits given so far.
    std::uint64_t bits() const {
        return bits_;
    }

  private:
    void step();

    double period_ = 10;
    double integral_ = 10; // the loop's period, without the proportional part
    double next_ = 0;      // the next bit centre, in frames from the first
    double first_centre_ = 0;
    double level_ = 0; // the mean |y| at the loop's four points
    double dc_ = 0;
    // The last frames, DC removed, by frame number: a bit and a quarter at
    // 384 kHz and a deck 9% slow, with the interpolator's reach.
    static constexpr std::size_t history_size = 128;
    float history_[history_size] = {};
    std::uint64_t frames_ = 0;
    std::uint64_t bits_ = 0;
    static constexpr std::size_t out_capacity = 4096;
    float out_[out_capacity] = {};
    std::size_t out_count_ = 0;
};

#endif
