// SPDX-License-Identifier: MIT
// bitpulse: renders a tape image, bit by bit, as an 8-bit mono WAV file at
// 4800 samples per second.
//
// The run: check the command line, open the tape image, measure it (or read
// a pipe or device to its end), refuse to overwrite it, open the WAV file,
// write the header, write the samples, close. Every failure prints one line
// on standard output, leaves no partial WAV file and ends with status 1. When
// the WAV file is standard output itself, messages go to standard error, so
// that none ends up inside the audio stream.
#include "conversion.hpp"
#include "platform.hpp"
#include "wav_image.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

std::FILE* fd;  // the tape image
std::FILE* fd2; // the WAV file

namespace {

constexpr std::size_t block_size = 128 * 1024;
unsigned char block[block_size];

bool messages_on_error_stream = false;

[[noreturn]] void fail(const char* message, const std::string& path) {
    platform::remove_output();
    platform::print_line(message + path, messages_on_error_stream);
    // Only one thread runs here: the workers have ended.
    std::exit(1); // NOLINT(concurrency-mt-unsafe)
}

// Reads a tape image that cannot be measured by seeking (a pipe, a FIFO, a
// device, or a pseudo-file such as /proc/cpuinfo that states no size) to its
// end, into an unnamed temporary file, and returns that file rewound, with the
// size in n. An empty input needs no copy: nullptr, and n is 0.
std::FILE* spool(const std::string& tape_path, std::uint64_t& n) {
    std::FILE* copy = nullptr;
    n = 0;
    std::size_t got;
    while ((got = std::fread(block, 1, block_size, fd)) > 0) {
        n += got;
        if (n > max_tape_size) {
            fail("Tape image too large: ", tape_path);
        }
        if (!copy) {
            copy = platform::temporary_file();
            if (!copy) {
                fail("Unable to read ", tape_path);
            }
        }
        if (std::fwrite(block, 1, got, copy) != got) {
            fail("Unable to read ", tape_path);
        }
    }
    if (std::ferror(fd) ||
        (copy && (std::fflush(copy) != 0 || std::fseek(copy, 0, SEEK_SET) != 0))) {
        fail("Unable to read ", tape_path);
    }
    return copy;
}

} // namespace

int main(int argc, char** argv) {
    platform::open_closed_standard_streams();
    const std::vector<std::string> args = platform::arguments(argc, argv);
    if (args.size() != 3) {
        platform::print_line("Usage: bitpulse <tape_image> <wav_file>", false);
        return 1;
    }
    const std::string& tape_path = args[1];
    const std::string& wav_path = args[2];
    messages_on_error_stream = platform::is_standard_output(wav_path);
    platform::fail_writes_past_size_limit();

    fd = platform::open_input(tape_path);
    if (!fd) {
        fail("Unable to open ", tape_path);
    }

    std::uint64_t n = 0;
    std::FILE* spooled = nullptr;
    if (!platform::regular_file_size(fd, n) || n == 0) {
        spooled = spool(tape_path, n);
    } else if (n > max_tape_size) {
        fail("Tape image too large: ", tape_path);
    }
    if (platform::same_file(fd, wav_path)) {
        fail("Tape image and WAV file are the same file: ", wav_path);
    }
    if (spooled) {
        std::fclose(fd);
        fd = spooled;
    }

    fd2 = platform::open_output(wav_path);
    if (!fd2) {
        fail("Unable to open ", wav_path);
    }

    if (!write_header(static_cast<std::uint32_t>(n), fd2)) {
        fail("Unable to write ", wav_path);
    }

    switch (write_tape_samples(fd, n, fd2)) {
    case conversion::read_failed:
        fail("Unable to read ", tape_path);
    case conversion::write_failed:
        fail("Unable to write ", wav_path);
    case conversion::done:
        break;
    }

    const bool finished = platform::finish_output(fd2);
    fd2 = nullptr;
    if (!finished) {
        fail("Unable to write ", wav_path);
    }
    return 0;
}
