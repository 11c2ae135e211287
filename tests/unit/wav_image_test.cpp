// SPDX-License-Identifier: MIT
#include "signal/wav_image.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Everything a write leaves in a fresh stream.
template <typename Write> bytes written(Write write) {
    // The temporary file is opened for both writing and reading and disappears when closed. The
    // checks here are EXPECT, not ASSERT, because ASSERT returns without a value and this function
    // returns bytes; hence the separate test for a null stream.
    std::FILE* stream = std::tmpfile();
    EXPECT_NE(stream, nullptr);
    if (!stream) {
        return {};
    }
    EXPECT_TRUE(write(stream));
    bytes out;
    // A stream that was just written must be repositioned before it is read; this also goes back
    // to the first byte.
    std::rewind(stream);
    // c is an int so that a byte of 0xFF stays distinct from EOF.
    for (int c; (c = std::fgetc(stream)) != EOF;) {
        out.push_back(static_cast<unsigned char>(c));
    }
    std::fclose(stream);
    return out;
}

bytes samples_of(const bytes& tape) {
    // The write's own result is checked inside written, so callers compare only the bytes.
    return written([&](std::FILE* out) { return write_samples(tape.data(), tape.size(), out); });
}

// The rule, one bit at a time, most significant first.
bytes expected_samples(const bytes& tape) {
    bytes out;
    for (unsigned char value : tape) {
        for (int bit = 7; bit >= 0; --bit) {
            out.push_back(((value >> bit) & 1) ? 224 : 32);
        }
    }
    return out;
}

std::uint32_t le32(const bytes& b, std::size_t at) {
    // The top byte is widened to unsigned before the shift, since 0xFF << 24 does not fit a signed
    // int.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(Header, SizesFollowTheTapeImage) {
    struct Case {
        std::uint32_t n;
        std::uint32_t riff_size;
        std::uint32_t data_size;
    };
    const Case cases[] = {
        {0, 36, 0},
        {100, 836, 800},
        {static_cast<std::uint32_t>(max_tape_size), 0xFFFFFFFCu, 0xFFFFFFD8u},
    };
    for (const Case& c : cases) {
        const bytes header = written([&](std::FILE* out) { return write_header(c.n, out); });
        // ASSERT stops the test here, as the reads below index up to byte 43.
        ASSERT_EQ(header.size(), 44u) << "n = " << c.n;
        EXPECT_EQ(le32(header, 4), c.riff_size) << "n = " << c.n;
        EXPECT_EQ(le32(header, 40), c.data_size) << "n = " << c.n;
        // Stored byte by byte, least significant first, on every host.
        EXPECT_EQ(header[4], c.riff_size & 0xFF) << "n = " << c.n;
        EXPECT_EQ(header[43], c.data_size >> 24) << "n = " << c.n;
    }
    // Each tape byte becomes 8 samples, and the RIFF size adds 36. For 536870907 bytes that is
    // 4294967256 + 36 = 4294967292, which fits 32 bits; one more byte would add 8 and overflow.
    EXPECT_EQ(max_tape_size, 536870907u);
}

TEST(Header, TheOther36BytesNeverChange) {
    const bytes fixed = {
        'R', 'I', 'F',  'F',  'W', 'A', 'V',  'E',  'f', 'm', 't', ' ', 16, 0, 0,   0,   1,   0,
        1,   0,   0xC0, 0x12, 0,   0,   0xC0, 0x12, 0,   0,   1,   0,   8,  0, 'd', 'a', 't', 'a',
    };
    for (std::uint32_t n : {0u, 1u, 100u, 65536u, 536870907u}) {
        const bytes header = written([&](std::FILE* out) { return write_header(n, out); });
        ASSERT_EQ(header.size(), 44u);
        bytes constant(header.begin(), header.begin() + 4);
        // Bytes 4 to 7 and 40 to 43 hold the two sizes that depend on n, so they are left out of
        // the comparison.
        constant.insert(constant.end(), header.begin() + 8, header.begin() + 40);
        EXPECT_EQ(constant, fixed) << "n = " << n;
        // The pure header, which the page and the fast writer use, is the
        // same 44 bytes.
        bytes pure(header_size);
        image_header(n, pure.data());
        EXPECT_EQ(pure, header) << "n = " << n;
    }
}

TEST(Samples, KnownBytes) {
    struct Case {
        unsigned char value;
        bytes samples;
    };
    const Case cases[] = {
        {0xA5, {224, 32, 224, 32, 32, 224, 32, 224}},     {0x00, {32, 32, 32, 32, 32, 32, 32, 32}},
        {0xFF, {224, 224, 224, 224, 224, 224, 224, 224}}, {0x80, {224, 32, 32, 32, 32, 32, 32, 32}},
        {0x01, {32, 32, 32, 32, 32, 32, 32, 224}},
    };
    for (const Case& c : cases) {
        // The cast prints the byte as a number, not as a character.
        EXPECT_EQ(samples_of({c.value}), c.samples) << "byte " << int(c.value);
    }
}

TEST(Samples, EveryByteValueFollowsTheRule) {
    bytes every;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int value = 0; value < 256; ++value) {
        every.push_back(static_cast<unsigned char>(value));
    }
    EXPECT_EQ(samples_of(every), expected_samples(every));
}

TEST(Samples, RunsLongerThanOneBlockStayInOrder) {
    // A fixed seed gives the same tapes on every run, so a failure can be repeated.
    std::mt19937 random(2026);
    for (std::size_t size :
         {std::size_t{0}, std::size_t{65535}, std::size_t{65536}, std::size_t{2 * 65536 + 3}}) {
        // The sizes lie just below, at and beyond multiples of 65536, where a block could be lost,
        // repeated or misplaced. Size 0 must succeed and write nothing, even though the data
        // pointer of an empty vector may be null.
        bytes tape(size);
        for (unsigned char& b : tape) {
            b = static_cast<unsigned char>(random());
        }
        EXPECT_EQ(samples_of(tape), expected_samples(tape)) << size << " bytes";
    }
}

TEST(Writes, AFailedWriteIsReported) {
    // A stream open only for reading fails every write.
    const char* name = "wav_image_test.readonly";
    // Opening with "rb" does not create a file, so an empty one is made first.
    std::FILE* create = std::fopen(name, "wb");
    ASSERT_NE(create, nullptr);
    std::fclose(create);
    std::FILE* in = std::fopen(name, "rb");
    ASSERT_NE(in, nullptr);
    // The tape spans several blocks, so the failure has to be reported for a long write as well as
    // for the short header.
    const bytes tape(3 * 65536, 0x5A);
    EXPECT_FALSE(write_header(3, in));
    EXPECT_FALSE(write_samples(tape.data(), tape.size(), in));
    std::fclose(in);
    std::remove(name);
}

} // namespace
