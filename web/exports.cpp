// SPDX-License-Identifier: MIT
// The WAV image format, exported to the web page as a WebAssembly module.
// The page copies a run of tape bytes into tape_buffer, has expand turn them
// into samples in sample_buffer, and takes the header from header.
#include "wav_image.hpp"

#include <cstddef>
#include <cstdint>

namespace {

// The largest run of tape bytes expanded at once.
constexpr std::size_t run = 1024 * 1024;
unsigned char tape[run];
unsigned char samples[8 * run];

} // namespace

#define EXPORT(name) extern "C" __attribute__((export_name(#name)))

EXPORT(run_size) std::size_t run_size() {
    return run;
}

EXPORT(max_tape_size) double max_tape_bytes() {
    return static_cast<double>(max_tape_size);
}

EXPORT(tape_buffer) unsigned char* tape_buffer() {
    return tape;
}

EXPORT(sample_buffer) unsigned char* sample_buffer() {
    return samples;
}

// The 44 header bytes for a tape image of n bytes (n <= max_tape_size).
EXPORT(header) const unsigned char* header(std::uint32_t n) {
    fill_header(n);
    return sample_riff;
}

// Expands the first count bytes of tape_buffer (count <= run_size) into
// sample_buffer.
EXPORT(expand) void expand(std::size_t count) {
    expand_samples(tape, count < run ? count : run, samples);
}
