// SPDX-License-Identifier: MIT
#include "signal/render.hpp"

#include <cstring>

namespace {

void store_le16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void store_le32(unsigned char* at, std::uint32_t value) {
    store_le16(at, static_cast<std::uint16_t>(value));
    store_le16(at + 2, static_cast<std::uint16_t>(value >> 16));
}

// The four characters of a chunk or form name.
void store_tag(unsigned char* at, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(tag[i]);
    }
}

} // namespace

render_levels levels_for(unsigned volume, bool invert) {
    const auto level = static_cast<std::int16_t>((full_level * volume + 50) / 100);
    const auto negative = static_cast<std::int16_t>(-level);
    return invert ? render_levels{negative, level} : render_levels{level, negative};
}

std::uint64_t frame_count(std::uint64_t n) {
    return 2 * rest_frames + frames_per_byte * n;
}

void render_header(std::uint64_t n, unsigned char* header) {
    const auto data_size = static_cast<std::uint32_t>(bytes_per_frame * frame_count(n));
    store_tag(header, "RIFF");
    store_le32(header + 4, data_size + 36);
    store_tag(header + 8, "WAVE");
    store_tag(header + 12, "fmt ");
    store_le32(header + 16, 16);                           // format chunk size
    store_le16(header + 20, 1);                            // PCM
    store_le16(header + 22, 1);                            // one channel
    store_le32(header + 24, frame_rate);                   // frames per second
    store_le32(header + 28, frame_rate * bytes_per_frame); // bytes per second
    store_le16(header + 32, bytes_per_frame);              // block align
    store_le16(header + 34, 16);                           // bits per sample
    store_tag(header + 36, "data");
    store_le32(header + 40, data_size);
}

void render_bytes(const unsigned char* bytes, std::size_t count, render_levels levels,
                  unsigned char* frames) {
    // The frames of each half byte, most significant bit first: two copies
    // of fixed size a byte, which the compiler turns into a few wide stores.
    constexpr std::size_t half = 4 * frames_per_bit * bytes_per_frame;
    unsigned char nibbles[16][half];
    for (unsigned nibble = 0; nibble < 16; ++nibble) {
        for (std::size_t frame = 0; frame < 4 * frames_per_bit; ++frame) {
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
