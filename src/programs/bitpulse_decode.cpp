// SPDX-License-Identifier: MIT
// bitpulse-decode: reads a tape image back from a WAV file: one that bitpulse
// wrote, a copy of it that went through an editor or a converter, or a
// recording of a tape.
//
// The run: check the command line, open the WAV file, read its header, feed
// its samples to the decoder; once the decoder has found the signal, open
// the tape image and write its bytes as they come, to the end of the signal;
// close the tape image and report on standard error. When nothing can be
// decoded, one line on standard error says why, the status is 1 and no tape
// image is created: it is opened only once there is a signal, and removed if
// the run fails after that. Status 2 says that the tape image was written
// but some places in it are uncertain; they are listed in the report.
#include "platform/platform.hpp"
#include "signal/decode/decoder.hpp"
#include "signal/wav_image.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#ifndef BITPULSE_VERSION
#define BITPULSE_VERSION "unknown"
#endif

namespace {

const char* const usage =
    "Usage: bitpulse-decode [--invert] [--channel auto|left|right|mix] [--quiet] <wav_file> "
    "<tape_image>";

const char* const help = R"(
Reads a tape image back from a WAV file: one that bitpulse wrote, a copy of
it (resampled, converted), or a recording of a tape.

  --invert             the signal's polarity is reversed on the way
  --channel CHANNEL    auto (the channel that holds the signal), left, right,
                       or mix (all channels averaged); auto by default
  --quiet              no report, only messages when nothing is decoded
  --help               this text
  --version            the version

Exit status: 0 when the tape image is written and every bit is certain, 2
when it is written with uncertain places (listed in the report), 1 when
nothing could be decoded.)";

struct options {
    enum class action { run, help, version, usage } what = action::run;
    bool invert = false;
    channel_choice channel = channel_choice::automatic;
    bool quiet = false;
    std::string wav_path;
    std::string tape_path;
};

options parse_options(const std::vector<std::string>& args) {
    options o;
    std::vector<std::string> paths;
    bool only_paths = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (only_paths || arg.size() < 2 || arg[0] != '-') {
            paths.push_back(arg);
        } else if (arg == "--") {
            only_paths = true;
        } else if (arg == "--help") {
            o.what = options::action::help;
            return o;
        } else if (arg == "--version") {
            o.what = options::action::version;
            return o;
        } else if (arg == "--invert") {
            o.invert = true;
        } else if (arg == "--quiet") {
            o.quiet = true;
        } else if (arg == "--channel" || arg.rfind("--channel=", 0) == 0) {
            std::string value;
            if (arg == "--channel") {
                if (++i == args.size()) {
                    o.what = options::action::usage;
                    return o;
                }
                value = args[i];
            } else {
                value = arg.substr(10);
            }
            if (value == "auto") {
                o.channel = channel_choice::automatic;
            } else if (value == "left") {
                o.channel = channel_choice::left;
            } else if (value == "right") {
                o.channel = channel_choice::right;
            } else if (value == "mix") {
                o.channel = channel_choice::mix;
            } else {
                o.what = options::action::usage;
                return o;
            }
        } else {
            o.what = options::action::usage;
            return o;
        }
    }
    if (paths.size() != 2) {
        o.what = options::action::usage;
        return o;
    }
    o.wav_path = paths[0];
    o.tape_path = paths[1];
    return o;
}

[[noreturn]] void fail(const std::string& message) {
    platform::remove_output();
    platform::print_line(message, true);
    std::exit(1); // NOLINT(concurrency-mt-unsafe): one thread
}

std::string describe(wav_error error, const std::string& path) {
    std::string text = path + ": " + wav_error_text(error);
    if (wav_error_is_container(error)) {
        text += "; convert it to WAV first, for instance: ffmpeg -i " + path + " out.wav (or sox " +
                path + " out.wav)";
    }
    return text;
}

constexpr std::size_t block_size = 64 * 1024;
unsigned char block[block_size];
float frames[decoder::max_block * max_wav_channels];
wav_reader reader;
std::optional<decoder> signal; // constructed once the format is known
char report_text[8192];

} // namespace

int main(int argc, char** argv) {
    platform::open_closed_standard_streams();
    const options o = parse_options(platform::arguments(argc, argv));
    switch (o.what) {
    case options::action::help:
        platform::print_line(std::string(usage) + help, false);
        return 0;
    case options::action::version:
        platform::print_line("bitpulse-decode " BITPULSE_VERSION, false);
        return 0;
    case options::action::usage:
        platform::print_line(usage, true);
        return 1;
    case options::action::run:
        break;
    }
    platform::fail_writes_past_size_limit();

    std::FILE* in = platform::open_input(o.wav_path);
    if (!in) {
        fail("Unable to open " + o.wav_path);
    }
    if (platform::same_file(in, o.tape_path)) {
        fail("WAV file and tape image are the same file: " + o.tape_path);
    }

    std::FILE* out = nullptr;
    // Takes the bytes the decoder has completed, opening the tape image
    // with the first signal.
    auto take_bytes = [&]() {
        if (!signal->found()) {
            return;
        }
        if (!out) {
            out = platform::open_output(o.tape_path);
            if (!out) {
                fail("Unable to open " + o.tape_path);
            }
        }
        const std::size_t n = signal->byte_count();
        if (n > 0 && std::fwrite(signal->bytes(), 1, n, out) != n) {
            fail("Unable to write " + o.tape_path);
        }
        signal->clear_bytes();
    };

    bool input_ended = false;
    while (!reader.done() && !(signal && signal->done())) {
        const std::size_t got = std::fread(block, 1, block_size, in);
        if (got == 0) {
            if (std::ferror(in)) {
                fail("Unable to read " + o.wav_path);
            }
            input_ended = true;
            break;
        }
        const unsigned char* data = block;
        std::size_t size = got;
        while (size > 0 && !reader.failed() && !reader.done()) {
            const std::size_t n = reader.read(data, size, frames, decoder::max_block);
            if (reader.started() && !signal) {
                decoder_settings settings;
                settings.rate = reader.format().rate;
                settings.channels = reader.format().channels;
                settings.channel = o.channel;
                settings.invert = o.invert;
                signal.emplace(settings);
            }
            if (n > 0) {
                signal->feed(frames, n);
                take_bytes();
            }
        }
        if (reader.failed()) {
            fail(describe(reader.error(), o.wav_path));
        }
    }
    if (input_ended) {
        reader.end_of_input();
        if (reader.failed()) {
            fail(describe(reader.error(), o.wav_path));
        }
    }
    std::fclose(in);
    if (!signal) {
        fail(describe(wav_error::truncated, o.wav_path));
    }

    signal->finish();
    take_bytes();
    const decoder_report& report = signal->report();
    const std::string cut =
        "the WAV ends before its data: " + std::to_string(reader.data_received()) + " of " +
        std::to_string(reader.data_expected()) + " bytes";
    if (!signal->found()) {
        // An existing tape image is replaced only by what a signal gave.
        if (reader.cut_short()) {
            fail(o.wav_path + ": " + cut);
        }
        if (reader.frames_read() > 0) {
            fail(o.wav_path + ": no signal found");
        }
        // No samples at all: the WAV image of an empty tape image.
        out = platform::open_output(o.tape_path);
        if (!out) {
            fail("Unable to open " + o.tape_path);
        }
    }
    if (reader.cut_short() && signal->found()) {
        signal->cut_short(reader.data_received(), reader.data_expected());
    }
    if (!platform::finish_output(out)) {
        fail("Unable to write " + o.tape_path);
    }

    if (!o.quiet && !signal->found()) {
        platform::print_line("No samples: the tape image is empty", true);
    } else if (!o.quiet) {
        decoder_settings settings;
        settings.rate = reader.format().rate;
        settings.channels = reader.format().channels;
        settings.invert = o.invert;
        std::size_t length = format_report(report, settings, report_text, sizeof report_text);
        if (length > 0 && report_text[length - 1] == '\n') {
            --length;
        }
        platform::print_line(std::string(report_text, length), true);
    }
    return report.uncertain > 0 ? 2 : 0;
}
