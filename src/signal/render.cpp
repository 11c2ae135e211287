// SPDX-License-Identifier: MIT
#include "signal/render.hpp"

#include "signal/wav_image.hpp"

#include <cstring>

namespace {

// Turns a tape image into 16-bit mono frames at 48000 a second and builds the WAV header that goes
// with them. A whole recording is render_rest, render_bytes over the image, then render_rest
// again, and frame_count adds up exactly those three parts, so render_header is true only of that
// sequence. No state is kept between calls, so the image may be given in pieces.
void store_le16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

} // namespace

render_levels levels_for(unsigned volume, bool invert) {
    // Adding 50 rounds to nearest: volume 1 gives 24626 / 100 = 246. At 133 the level is 32686,
    // still within 16 bits; 134 would not fit.
    const auto level = static_cast<std::int16_t>((full_level * volume + 50) / 100);
    const auto negative = static_cast<std::int16_t>(-level);
    return invert ? render_levels{negative, level} : render_levels{level, negative};
}

std::uint64_t frame_count(std::uint64_t n) {
    return 2 * rest_frames + frames_per_byte * n;
}

void render_header(std::uint64_t n, unsigned char* header) {
    pcm_header(frame_rate, static_cast<unsigned>(8 * bytes_per_frame),
               static_cast<std::uint32_t>(bytes_per_frame * frame_count(n)), header);
}

void render_bytes(const unsigned char* bytes, std::size_t count, render_levels levels,
                  unsigned char* frames) {
    // The frames of each half byte, most significant bit first: two copies
    // of fixed size a byte, which the compiler turns into a few wide stores.
    constexpr std::size_t half = 4 * frames_per_bit * bytes_per_frame;
    unsigned char nibbles[16][half];
    for (unsigned nibble = 0; nibble < 16; ++nibble) {
        for (std::size_t frame = 0; frame < 4 * frames_per_bit; ++frame) {
            // The shift brings the current bit to the 8's place: for nibble 0xA, frames 0 to 9 are
            // set and 10 to 19 clear.
            const bool set = (nibble << (frame / frames_per_bit)) & 0x8;
            store_le16(nibbles[nibble] + bytes_per_frame * frame,
                       static_cast<std::uint16_t>(set ? levels.set : levels.clear));
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::memcpy(frames, nibbles[bytes[i] >> 4], half);
        std::memcpy(frames + half, nibbles[bytes[i] & 0xF], half);
        frames += 2 * half;
    }
}

void render_rest(std::size_t count, unsigned char* frames) {
    std::memset(frames, 0, bytes_per_frame * count);
}
