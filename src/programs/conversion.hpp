// SPDX-License-Identifier: MIT
// The samples of a whole tape image, written after the WAV header.
#ifndef BITPULSE_CONVERSION_HPP
#define BITPULSE_CONVERSION_HPP

#include <cstdint>
#include <cstdio>

enum class conversion { done, read_failed, write_failed };

// Reads the n bytes of the tape image in from its start and writes their
// samples to out, which holds the 44-byte header already. Counted by n: a
// tape image that holds fewer bytes is a read failure.
conversion write_tape_samples(std::FILE* in, std::uint64_t n, std::FILE* out);

#endif
