// SPDX-License-Identifier: MIT
#include "render.hpp"

#include <cstring>

namespace {

// Lays out a mono 16-bit WAV file in buffers the caller provides: the header, silent rests, and a
// run of equal frames for each tape bit. The header's sizes come from the same frame count the
// caller must then fill, two rests plus n expanded bytes. Values are stored byte by byte, so the
// output is little-endian on any host.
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

// Adding 50 before the division rounds to nearest: a product of 1249 gives 12, and 1250 gives 13.
// Negating the rounded level keeps the two exact mirrors.
render_levels levels_for(unsigned volume, bool invert) {
    const auto level = static_cast<std::int16_t>((full_level * volume + 50) / 100);
    const auto negative = static_cast<std::int16_t>(-level);
    return invert ? render_levels{negative, level} : render_levels{level, negative};
}

std::uint64_t frame_count(std::uint64_t n) {
    return 2 * rest_frames + frames_per_byte * n;
}

void render_header(std::uint64_t n, unsigned char* header) {
    // The size fields are 32 bits wide, so n must be small enough for data_size + 36 to fit.
    const auto data_size = static_cast<std::uint32_t>(bytes_per_frame * frame_count(n));
    store_tag(header, "RIFF");
    // This size leaves out the tag and itself, 8 of the 44 header bytes.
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

// Both bit patterns are built once, then copied for each bit, highest first: 0x80 gives one set
// run and seven clear ones.
void render_bytes(const unsigned char* bytes, std::size_t count, render_levels levels,
                  unsigned char* frames) {
    // One bit's ten frames, for each level.
    unsigned char set[frames_per_bit * bytes_per_frame];
    unsigned char clear[frames_per_bit * bytes_per_frame];
    for (std::size_t frame = 0; frame < frames_per_bit; ++frame) {
        store_le16(set + bytes_per_frame * frame, static_cast<std::uint16_t>(levels.set));
        store_le16(clear + bytes_per_frame * frame, static_cast<std::uint16_t>(levels.clear));
    }
    for (std::size_t i = 0; i < count; ++i) {
        for (unsigned mask = 0x80; mask != 0; mask >>= 1) {
            std::memcpy(frames, (bytes[i] & mask) ? set : clear, sizeof set);
            frames += sizeof set;
        }
    }
}

void render_rest(std::size_t count, unsigned char* frames) {
    std::memset(frames, 0, bytes_per_frame * count);
}
