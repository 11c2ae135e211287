// SPDX-License-Identifier: MIT
// The WAV image of a tape image.
//
// A WAV image is a 44-byte RIFF/WAVE header for unsigned 8-bit mono PCM at
// 4800 samples per second, followed by one sample for every bit of the tape
// image, most significant bit first: 224 for a set bit, 32 for a clear one.
// A tape image of N bytes gives 44 + 8 * N bytes.
#ifndef BITPULSE_WAV_IMAGE_HPP
#define BITPULSE_WAV_IMAGE_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr std::size_t header_size = 44;

// The largest tape image whose size the header can state: the RIFF chunk size,
// 8 * N + 36, must fit in 32 bits.
constexpr std::uint64_t max_tape_size = (0xFFFFFFFFu - 36u) / 8u;

// The header template. Bytes 4 to 7 (RIFF chunk size) and 40 to 43 (data
// chunk size) are filled in by write_header; the rest never changes.
extern unsigned char sample_riff[header_size];

// Fills in the two size fields of sample_riff for a tape image of n bytes
// (n <= max_tape_size).
void fill_header(std::uint32_t n);

// Fills in sample_riff for a tape image of n bytes and writes the 44 header
// bytes to out as one block. Returns false if the write fails.
bool write_header(std::uint32_t n, std::FILE* out);

// Expands count tape bytes into their 8 * count samples at samples.
void expand_samples(const unsigned char* bytes, std::size_t count, unsigned char* samples);

// Writes the 8 * count samples of bytes[0] to bytes[count - 1] to out, in
// order. Memory use does not depend on count. Returns false if a write fails.
bool write_samples(const unsigned char* bytes, std::size_t count, std::FILE* out);

#endif
