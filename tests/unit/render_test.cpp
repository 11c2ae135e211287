// SPDX-License-Identifier: MIT
#include "signal/render.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The tests check the 16-bit frames a tape image is rendered to, the two levels those frames take
// and the 44-byte header before them. Frames are read back through this helper, low byte first,
// with the cast restoring the sign: 0x00, 0xA0 gives -24576.
std::int16_t frame_at(const bytes& frames, std::size_t index) {
    return static_cast<std::int16_t>(frames[2 * index] | frames[2 * index + 1] << 8);
}

TEST(Render, EveryBitHeldForTenFramesMostSignificantFirst) {
    const bytes tape = {0xA5, 0x00, 0xFF};
    bytes frames(tape.size() * frames_per_byte * bytes_per_frame);
    render_bytes(tape.data(), tape.size(), levels_for(default_volume, false), frames.data());
    for (std::size_t frame = 0; frame < tape.size() * frames_per_byte; ++frame) {
        const std::size_t bit = frame / frames_per_bit;
        const bool set = (tape[bit / 8] >> (7 - bit % 8)) & 1;
        // Frame 10 belongs to bit 1 of 0xA5, which is clear, so it must be -24576.
        EXPECT_EQ(frame_at(frames, frame), set ? 24576 : -24576) << "frame " << frame;
    }
}

TEST(Render, LevelsFollowVolumeAndInversion) {
    struct {
        unsigned volume;
        bool invert;
        int set;
    } cases[] = {{100, false, 24576}, {100, true, -24576}, {1, false, 246},
                 {50, false, 12288},  {133, false, 32686}, {133, true, -32686}};
    for (const auto& c : cases) {
        // Levels scale from 24576 at volume 100 and are rounded: volume 1 gives 245.76, so 246.
        // Volume 133 gives 32686, while 134 would pass the 16-bit limit of 32767.
        const render_levels levels = levels_for(c.volume, c.invert);
        EXPECT_EQ(levels.set, c.set) << c.volume;
        EXPECT_EQ(levels.clear, -c.set) << c.volume;
    }
}

TEST(Render, HeaderStatesFramesOfSixteenBitsAt48kHz) {
    unsigned char header[44];
    render_header(1, header);
    const bytes expected = {'R', 'I', 'F',  'F',  0xC4, 0x77, 0x01, 0x00, 'W',  'A',  'V',
                            'E', 'f', 'm',  't',  ' ',  16,   0,    0,    0,    1,    0,
                            1,   0,   0x80, 0xBB, 0,    0,    0x00, 0x77, 0x01, 0x00, 2,
                            0,   16,  0,    'd',  'a',  't',  'a',  0xA0, 0x77, 0x01, 0x00};
    EXPECT_EQ(bytes(header, header + 44), expected);
    // The largest tape image still fits the 32-bit sizes; one more would not.
    EXPECT_EQ(max_render_tape_size, 26842945u);
    // One byte's data size is 96160: 160 for its 80 frames and 96000 that do not depend on the
    // tape. The largest image thus gives 36 + 96000 + 160 * 26842945 = 4294967236, and another 160
    // passes 4294967295. The count must be wider than 32 bits, or the next check could not hold.
    EXPECT_LE(36 + 2 * frame_count(max_render_tape_size), 0xFFFFFFFFu);
    EXPECT_GT(36 + 2 * frame_count(max_render_tape_size + 1), 0xFFFFFFFFu);
}

} // namespace
