// SPDX-License-Identifier: MIT
#include "wav_image.hpp"

#include <array>
#include <cstring>

// Numbers in the header are little-endian: the bytes C0 12 00 00 are 0x12C0, which is 4800. With
// one channel of one byte, samples, frames and bytes per second are all the same number.
unsigned char sample_riff[header_size] = {
    'R',  'I',  'F', 'F', 0,   0,   0,   0,   // RIFF chunk size, filled in
    'W',  'A',  'V', 'E', 'f', 'm', 't', ' ', //
    16,   0,    0,   0,                       // format chunk size
    1,    0,                                  // format tag: PCM
    1,    0,                                  // one channel
    0xC0, 0x12, 0,   0,                       // 4800 samples per second
    0xC0, 0x12, 0,   0,                       // 4800 bytes per second
    1,    0,                                  // block align
    8,    0,                                  // bits per sample
    'd',  'a',  't', 'a', 0,   0,   0,   0,   // data chunk size, filled in
};

namespace {

constexpr unsigned char set_level = 224;
constexpr unsigned char clear_level = 32;

// The eight samples of every byte value, most significant bit first.
using pattern_table = std::array<std::array<unsigned char, 8>, 256>;

// Runs at compile time, so expanding a byte later is one copy of eight bytes. Bit 0 tests 0x80,
// which puts the most significant bit first: 0xA0 gives 224, 32, 224 and then five times 32.
constexpr pattern_table make_patterns() {
    pattern_table table{};
    for (unsigned value = 0; value < 256; ++value) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            table[value][bit] = (value & (0x80u >> bit)) ? set_level : clear_level;
        }
    }
    return table;
}

constexpr pattern_table patterns = make_patterns();

// Tape bytes are expanded in runs of this many, into one block of samples.
constexpr std::size_t run_bytes = 16 * 1024;
// One block of 128 KiB serves every call of write_samples, and each run overwrites the one before
// it.
alignas(64) unsigned char samples[run_bytes * 8];

// Stores the bytes one at a time by shifting, so the order in the file does not depend on that of
// the machine.
void store_le32(unsigned char* at, std::uint32_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

} // namespace

// The RIFF size counts all that follows its own field: the header without its first 8 bytes, 36,
// and the samples. One tape byte gives 8 and 44. At max_tape_size, 536870907, the RIFF size is
// 4294967292, which still fits; a larger n would wrap around.
void fill_header(std::uint32_t n) {
    const std::uint32_t data_size = n * 8u;
    store_le32(sample_riff + 40, data_size);
    store_le32(sample_riff + 4, data_size + 36u);
}

bool write_header(std::uint32_t n, std::FILE* out) {
    fill_header(n);
    return std::fwrite(sample_riff, 1, header_size, out) == header_size;
}

// The parameter samples hides the block of the same name above. It must have room for 8 * count
// bytes and must not overlap bytes, as memcpy requires.
void expand_samples(const unsigned char* bytes, std::size_t count, unsigned char* samples) {
    // Four bytes a turn: the loop is then long enough that where it lands in
    // memory does not change its speed.
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, samples += 32) {
        std::memcpy(samples, patterns[bytes[i]].data(), 8);
        std::memcpy(samples + 8, patterns[bytes[i + 1]].data(), 8);
        std::memcpy(samples + 16, patterns[bytes[i + 2]].data(), 8);
        std::memcpy(samples + 24, patterns[bytes[i + 3]].data(), 8);
    }
    // The last zero to three bytes, when count is not a multiple of four.
    for (; i < count; ++i, samples += 8) {
        std::memcpy(samples, patterns[bytes[i]].data(), 8);
    }
}

// Works in runs that fit the block: 40000 tape bytes go out as 16384, 16384 and 7232. A count of 0
// writes nothing and succeeds. After a failed write, earlier runs may already be in out.
bool write_samples(const unsigned char* bytes, std::size_t count, std::FILE* out) {
    while (count > 0) {
        const std::size_t run = count < run_bytes ? count : run_bytes;
        expand_samples(bytes, run, samples);
        const std::size_t size = run * 8;
        if (std::fwrite(samples, 1, size, out) != size) {
            return false;
        }
        bytes += run;
        count -= run;
    }
    return true;
}
