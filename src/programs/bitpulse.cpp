// SPDX-License-Identifier: MIT
// bitpulse: renders a tape image, bit by bit, as an 8-bit mono WAV file at
// 4800 samples per second.
//
// The run: check the command line (one argument alone may ask for the help
// or the version; two are always paths), open the tape image, measure it
// (or read a pipe or device to its end), refuse to overwrite it, open the
// WAV file, write the header, write the samples, close. Every failure prints one line
// on standard output, leaves no partial WAV file and ends with status 1. When
// the WAV file is standard output itself, messages go to standard error, so
// that none ends up inside the audio stream.
#include "platform/platform.hpp"
#include "programs/conversion.hpp"
#include "programs/spool.hpp"
#include "signal/wav_image.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

std::FILE* fd;  // the tape image
std::FILE* fd2; // the WAV file

#ifndef BITPULSE_VERSION
#define BITPULSE_VERSION "unknown"
#endif

namespace {

const char* const usage = "Usage: bitpulse <tape_image> <wav_file>";

const char* const help = R"(Usage: bitpulse <tape_image> <wav_file>
       bitpulse --help | --version

Renders a tape image as the sound an old computer's cassette input expects:
every bit, most significant first, as one sample of an unsigned 8-bit mono
WAV file at 4800 samples per second, 224 for a set bit and 32 for a clear
one. The WAV file is created or replaced whole (/dev/stdout for a pipe); the
tape image may be a pipe too (/dev/stdin).

  --help, -h  show this help and exit
  --version   show the version and exit)";

bool messages_on_error_stream = false;

[[noreturn]] void fail(const char* message, const std::string& path) {
    platform::remove_output();
    platform::print_line(message + path, messages_on_error_stream);
    // Only one thread runs here: the workers have ended.
    std::exit(1); // NOLINT(concurrency-mt-unsafe)
}

} // namespace

int main(int argc, char** argv) {
    platform::open_closed_standard_streams();
    const std::vector<std::string> args = platform::arguments(argc, argv);
    // Two arguments are paths, whatever they look like; an argument alone
    // is either an option or a wrong command line.
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        platform::print_line(help, false);
        return 0;
    }
    if (args.size() == 2 && args[1] == "--version") {
        platform::print_line("bitpulse " BITPULSE_VERSION, false);
        return 0;
    }
    if (args.size() == 2 && args[1].size() > 1 && args[1][0] == '-') {
        platform::print_line("Unknown option: " + args[1], false);
    }
    if (args.size() != 3) {
        platform::print_line(usage, false);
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
    std::FILE* copy = nullptr;
    const bool measured = platform::regular_file_size(fd, n) && n > 0;
    switch (measured ? spooled::done : spool(fd, max_tape_size, copy, n)) {
    case spooled::too_large:
        fail("Tape image too large: ", tape_path);
    case spooled::read_failed:
        fail("Unable to read ", tape_path);
    case spooled::copy_failed:
        fail("Unable to write the copy of ", tape_path + " in " + platform::temporary_folder());
    case spooled::done:
        break;
    }
    if (n > max_tape_size) {
        fail("Tape image too large: ", tape_path);
    }
    if (platform::same_file(fd, wav_path)) {
        fail("Tape image and WAV file are the same file: ", wav_path);
    }
    if (copy) {
        std::fclose(fd);
        fd = copy;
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
