// SPDX-License-Identifier: MIT
// The report's signal-to-noise figure, measured against the bits as read.
//
// The signal of a tape is a sequence of bits through a linear channel: a
// resampler's ringing, a deck's head loss and AC coupling. Whatever of the
// recording that channel does not explain, given the decided bits, is noise.
// So the meter takes the level at each bit's centre, fits to the first bits
// the channel that best turns the decided sequence into those levels (taps
// on the bits either side, the slow tails of AC coupling, an offset) by
// least squares, and measures what is left over. A clean copy leaves only
// the rounding of its samples; a hissy recording, its hiss.
//
// The levels are those of the recording through a short low-pass (three
// moving means of a quarter of a bit), interpolated to each centre: above
// the band a sharp copy's ringing at the edges, sampled at centres that fall
// differently between samples from bit to bit, would count as noise. The
// noise is then scaled back to the recording's own band, taken as white, as
// hiss is. Samples at full scale are clipped: levels near them say only that
// the signal was there or beyond, and are left out.
//
// Memory is the object; the work is a few passes over at most capacity
// bits, once. No I/O.
#ifndef BITPULSE_NOISE_METER_HPP
#define BITPULSE_NOISE_METER_HPP

#include <cstddef>
#include <cstdint>

class noise_meter {
  public:
    // Bits measured, from the first; taps of the channel either side of a
    // bit (a steep resampler rings for tens of bits, down to a millionth
    // within 80); the slow tails beyond them.
    static constexpr std::size_t capacity = 1024;
    static constexpr std::size_t reach = 80;
    static constexpr std::size_t tails = 3;

    // Starts a reading whose samples come from frame first on; a
    // band-limited one is a copy of the 4800 Hz file, below 2400 Hz.
    void start(double frames_per_bit, std::uint64_t first, bool band_limited);
    // The recording's next samples, in order.
    void push(const float* samples, std::size_t count);
    // The next bit's centre, at frame position at (in order): its level is
    // taken once the samples around it have come. A bit whose level cannot
    // be known (too long ago, or doubtful) still counts as the neighbour of
    // others.
    void add(double at, bool usable);
    // The next bit's value, in order, as decided.
    void decide(bool one);
    // The frame after the last one pushed.
    std::uint64_t frames() const {
        return frames_;
    }
    // Whether no more samples are needed.
    bool full() const {
        return valued_ == capacity;
    }
    // The figure: signal against noise in dB, from the bits added so far;
    // false when too few bits have come to measure it.
    bool measure(double& snr_db);

  private:
    void take_due();
    float level_at(double at) const;
    std::size_t taps() const {
        return 2 * used_reach_ + 1;
    }
    // The product of the channel's design matrix with x, for each fitted
    // bit, and of its transpose with r.
    void apply(const double* x, float* out) const;
    void apply_transposed(const float* r, double* out) const;
    double descend(double* x, double everything);

    double period_ = 10;
    std::size_t span_ = 1;          // frames of each moving mean
    double delay_ = 0;              // of the low-pass, in frames
    double noise_gain_ = 1;         // of the low-pass, for white noise
    std::size_t interpolation_ = 8; // samples either side of a centre

    static constexpr std::size_t ring_size = 4096; // frames of the low-passed signal
    float ring_[ring_size] = {};
    std::uint64_t first_ = 0;  // the first frame pushed
    std::uint64_t frames_ = 0; // the frame after the last pushed
    double sum_[3] = {};
    static constexpr std::size_t box_size = 128; // more than a quarter bit at 384 kHz
    float box_[3][box_size] = {};
    unsigned char clipped_[ring_size] = {}; // whether each frame is at full scale

    // Bits waiting for the samples after their centre.
    static constexpr std::size_t queue_size = 512;
    double queue_at_[queue_size] = {};
    std::size_t queue_first_ = 0, queue_count_ = 0;

    std::size_t count_ = 0;   // bits added, up to capacity
    std::size_t valued_ = 0;  // of which the levels are taken
    std::size_t decided_ = 0; // bits decided
    float level_[capacity] = {};
    unsigned char one_[capacity] = {};
    unsigned char usable_[capacity] = {};

    std::size_t used_reach_ = reach;
    double decay_[tails] = {};
    float residual_[capacity] = {};
    float product_[capacity] = {};
    bool measured_ = false;
    double snr_db_ = 0;
};

#endif
