// SPDX-License-Identifier: MIT
// The tape image as 48 kHz frames, for playing through a sound system.
//
// Sound systems resample a 4800 Hz signal with a steep filter that all but
// removes the pattern 1010..., which sits at its Nyquist frequency. Held for
// ten frames a bit at 48000 frames per second, the signal passes any
// resampler unharmed. The frames are signed 16-bit mono: half a second of
// rest (0), then every bit of the tape image, most significant bit first, as
// ten frames of +24576 for a set bit or -24576 for a clear one (3/4 of full
// scale, as 224 and 32 are around 128), then half a second of rest.
#ifndef BITPULSE_RENDER_HPP
#define BITPULSE_RENDER_HPP

#include <cstddef>
#include <cstdint>

constexpr std::uint32_t frame_rate = 48000;
constexpr std::size_t frames_per_bit = 10;
constexpr std::size_t frames_per_byte = 8 * frames_per_bit;
constexpr std::size_t bytes_per_frame = 2;
constexpr std::uint64_t rest_frames = frame_rate / 2;
constexpr unsigned full_level = 24576;

// The volume, in percent of the full level.
constexpr unsigned min_volume = 1;
constexpr unsigned max_volume = 133;
constexpr unsigned default_volume = 100;

// The largest tape image whose 48 kHz WAV file the 32-bit sizes of its header
// can state: 36 + 2 * (2 * rest_frames + 80 * N) <= 0xFFFFFFFF.
constexpr std::uint64_t max_render_tape_size =
    (0xFFFFFFFFu - 36u - bytes_per_frame * 2 * rest_frames) / (bytes_per_frame * frames_per_byte);

struct render_levels {
    std::int16_t set;   // the level of a set bit
    std::int16_t clear; // the level of a clear bit
};

// The levels for a volume in percent (min_volume to max_volume):
// round(24576 * volume / 100), positive for a set bit unless inverted.
render_levels levels_for(unsigned volume, bool invert);

// All frames of a tape image of n bytes, rest included.
std::uint64_t frame_count(std::uint64_t n);

// The 44-byte WAV header of the frames of a tape image of n bytes
// (n <= max_render_tape_size): PCM, 1 channel, 48000 Hz, 16 bits.
void render_header(std::uint64_t n, unsigned char* header);

// Writes count tape bytes as 80 * count frames, little-endian, at frames
// (160 * count bytes).
void render_bytes(const unsigned char* bytes, std::size_t count, render_levels levels,
                  unsigned char* frames);

// Writes count frames of rest (2 * count zero bytes) at frames.
void render_rest(std::size_t count, unsigned char* frames);

#endif
