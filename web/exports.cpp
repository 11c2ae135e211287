// SPDX-License-Identifier: MIT
// The signal modules, exported to the web page as one WebAssembly module that
// imports nothing. The page moves bytes in and out of the buffers named here
// and calls the functions; every rule about the signal stays in the modules.
//
// Sizes and frame positions that can pass 2^32 cross as double (exact to
// 2^53), so that the page never handles a BigInt.
#include "render.hpp"
#include "wav_image.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#define EXPORT(name) extern "C" __attribute__((export_name(#name)))

// ---- The WAV image: 4800 samples per second, 8 bits (wav_image) ----------
// The page copies a run of tape bytes into tape_buffer, has expand turn them
// into samples in sample_buffer, and takes the header from header.

namespace {

// The largest run of tape bytes expanded at once.
constexpr std::size_t run = 1024 * 1024;
unsigned char tape_run[run];
unsigned char samples[8 * run];

} // namespace

EXPORT(run_size) std::size_t run_size() {
    return run;
}

EXPORT(max_tape_size) double max_tape_bytes() {
    return static_cast<double>(max_tape_size);
}

EXPORT(tape_buffer) unsigned char* tape_buffer() {
    return tape_run;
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
    expand_samples(tape_run, count < run ? count : run, samples);
}

// ---- The signal at 48000 frames per second (render) ----------------------
// The whole tape image is held here (signal_tape), and any span of its
// signal, rest included, comes out as the 16-bit frames of its WAV file
// (signal_frames) or as Web Audio levels (signal_levels). The WAV file for
// any player and the sound the page plays are the same frames.

namespace {

// The most frames made by one call, as bytes and as levels.
constexpr std::size_t frames_at_once = 4 * 1024 * 1024;
constexpr std::size_t levels_at_once = 8192;
unsigned char frame_bytes[bytes_per_frame * frames_at_once];
float levels[levels_at_once];
unsigned char signal_riff[header_size];

unsigned char* tape = nullptr;
std::uint64_t tape_size = 0;

// Writes the frames first to first + count - 1 of the tape image's signal
// (all within frame_count(tape_size)) at out.
void frames_of_signal(std::uint64_t first, std::size_t count, unsigned char* out) {
    const std::uint64_t bytes_begin = rest_frames;
    const std::uint64_t bytes_end = rest_frames + frames_per_byte * tape_size;
    const render_levels volume = levels_for(default_volume, false);
    while (count > 0) {
        std::size_t made = 0;
        if (first < bytes_begin || first >= bytes_end) {
            const std::uint64_t rest_end =
                first < bytes_begin ? bytes_begin : frame_count(tape_size);
            made = static_cast<std::size_t>(std::min<std::uint64_t>(count, rest_end - first));
            render_rest(made, out);
        } else {
            const std::uint64_t byte = (first - bytes_begin) / frames_per_byte;
            const std::size_t into =
                static_cast<std::size_t>((first - bytes_begin) % frames_per_byte);
            if (into == 0 && count >= frames_per_byte) {
                // Whole bytes, straight into place.
                const std::size_t whole = static_cast<std::size_t>(
                    std::min<std::uint64_t>(count / frames_per_byte, tape_size - byte));
                render_bytes(tape + byte, whole, volume, out);
                made = whole * frames_per_byte;
            } else {
                // Part of one byte.
                unsigned char one[frames_per_byte * bytes_per_frame];
                render_bytes(tape + byte, 1, volume, one);
                made = count < frames_per_byte - into ? count : frames_per_byte - into;
                std::memcpy(out, one + bytes_per_frame * into, bytes_per_frame * made);
            }
        }
        first += made;
        count -= made;
        out += bytes_per_frame * made;
    }
}

// How many of count frames from first the signal still holds, at most
// frames_at_once.
std::size_t frames_left(double first, std::size_t count) {
    const double total = static_cast<double>(frame_count(tape_size));
    if (first >= total) {
        return 0;
    }
    const double left = total - first;
    if (count > frames_at_once) {
        count = frames_at_once;
    }
    return left < static_cast<double>(count) ? static_cast<std::size_t>(left) : count;
}

} // namespace

EXPORT(frame_rate) std::uint32_t frames_per_second() {
    return frame_rate;
}

EXPORT(max_signal_tape_size) double max_signal_tape_bytes() {
    return static_cast<double>(max_render_tape_size);
}

// The size of the WAV file of the signal of a tape image of n bytes.
EXPORT(signal_wav_size) double signal_wav_size(double n) {
    return static_cast<double>(header_size) +
           static_cast<double>(bytes_per_frame * frame_count(static_cast<std::uint64_t>(n)));
}

// Room for a tape image of n bytes, for the page to fill; it replaces the
// one held before. Null if the memory cannot grow that far.
EXPORT(signal_tape) unsigned char* signal_tape(double n) {
    std::free(tape);
    tape = nullptr;
    tape_size = 0;
    if (!(n >= 0 && n < static_cast<double>(SIZE_MAX))) {
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(n);
    tape = static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
    tape_size = tape ? size : 0;
    return tape;
}

// All frames of the signal of a tape image of n bytes.
EXPORT(signal_frame_count) double signal_frame_count(double n) {
    return static_cast<double>(frame_count(static_cast<std::uint64_t>(n)));
}

// The 44 header bytes of the WAV file of the tape image held
// (tape_size <= max_signal_tape_size).
EXPORT(signal_header) const unsigned char* signal_header() {
    render_header(tape_size, signal_riff);
    return signal_riff;
}

EXPORT(frame_buffer) unsigned char* frame_buffer() {
    return frame_bytes;
}

EXPORT(level_buffer) float* level_buffer() {
    return levels;
}

// Writes up to count frames from frame first of the signal into
// frame_buffer, as its WAV file holds them (16-bit little-endian), and
// returns how many: fewer at the end, at most frames_at_once.
EXPORT(signal_frames) std::size_t signal_frames(double first, std::size_t count) {
    count = frames_left(first, count);
    frames_of_signal(static_cast<std::uint64_t>(first), count, frame_bytes);
    return count;
}

// As signal_frames, as Web Audio levels in level_buffer, at most
// levels_at_once: each frame's value over 32768, so that full scale is 1.
EXPORT(signal_levels) std::size_t signal_levels(double first, std::size_t count) {
    count = signal_frames(first, count < levels_at_once ? count : levels_at_once);
    for (std::size_t i = 0; i < count; ++i) {
        const auto low = static_cast<unsigned>(frame_bytes[2 * i]);
        const auto high = static_cast<unsigned>(frame_bytes[2 * i + 1]);
        const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8));
        levels[i] = static_cast<float>(value) / 32768.0f;
    }
    return count;
}
