// SPDX-License-Identifier: MIT
// The decoder's first step on a recording at a low rate: its frames brought
// to a higher rate by band-limited interpolation.
//
// At 8000 Hz a bit lasts 1.7 frames, at 11025 Hz 2.3: too few for the edge
// finder's two means to time an edge or to measure its height, which then
// depends on where the frames fall about it. A copy at such a rate keeps
// the signal up to nearly half its rate (sox and ffmpeg pass 95% of it), so
// nothing is lost by putting factor frames where there was one: each new
// frame is interpolated from the 2 * reach frames about it, rest taken
// before the input and after it. The
// frames of the input keep their times (a frame of the input is frame
// factor * n of the output), so a copy that starts at its first sample
// still does. Non-numbers stay non-numbers, at their own times, and the
// interpolation holds the last number through them. No I/O; memory is the
// object.
#ifndef BITPULSE_UPSAMPLER_HPP
#define BITPULSE_UPSAMPLER_HPP

#include <cstddef>
#include <cstdint>

class upsampler {
  public:
    // The factor for a recording at rate frames per second: 1 (the frames
    // as they are) at low_rate and up, and at bitpulse's own 4800 Hz.
    static unsigned factor_for(double rate);
    static constexpr double low_rate = 22050;
    static constexpr unsigned most_factor = 4;
    static constexpr std::size_t most_channels = 8;

    // Starts on a recording at rate frames per second, of channels.
    void start(double rate, unsigned channels);
    unsigned factor() const {
        return factor_;
    }
    // Takes count frames (interleaved) and writes factor frames for each
    // frame of the input that reach frames after it have come (the first
    // reach frames make none), at out; returns how many. out holds
    // factor * count frames.
    std::size_t process(const float* frames, std::size_t count, float* out);
    // The input has ended: writes the frames still owed (at most factor *
    // reach), the input at rest after its end.
    std::size_t finish(float* out);

    // Input frames either side of the time interpolated.
    static constexpr std::size_t reach = 16;

  private:
    void emit(std::uint64_t centre, float* out) const;

    unsigned factor_ = 1;
    unsigned channels_ = 1;
    // The weights of phase p (p / factor of a frame after an input frame)
    // for the input frames from reach - 1 before it to reach after.
    float weights_[most_factor][2 * reach] = {};
    // The last input frames, by frame number (non-numbers held), and which
    // of them were not numbers.
    static constexpr std::size_t history = 2 * reach + 2;
    float held_[history][most_channels] = {};
    bool missing_[history][most_channels] = {};
    float last_[most_channels] = {};
    std::uint64_t frames_ = 0;  // input frames taken
    std::uint64_t emitted_ = 0; // input frames whose output frames are written
};

#endif
