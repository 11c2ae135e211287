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
  --help, -h           this text
  --version            the version

Exit status: 0 when the tape image is written and every bit is certain, 2
when it is written with uncertain places (listed in the report), 1 when
nothing could be decoded.)";

struct options {
    enum class action { run, help, version, usage } what = action::run;
    std::string unknown; // an option this program does not have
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
        } else if (arg == "--help" || arg == "-h") {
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
            o.unknown = arg;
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

// The decoder's settings for the WAV file's format and the command line.
decoder_settings settings_for(const wav_format& format, const options& o) {
    decoder_settings settings;
    settings.rate = format.rate;
    settings.channels = format.channels;
    settings.channel = o.channel;
    settings.invert = o.invert;
    return settings;
}

// The tape image: opened once, when the first signal is found (or, for a WAV
// file with no samples at all, at the end), so that a WAV file in which
// nothing can be decoded leaves no file behind.
struct tape_image {
    const std::string& path;
    std::FILE* out = nullptr;

    void open_once() {
        if (!out) {
            out = platform::open_output(path);
            if (!out) {
                fail("Unable to open " + path);
            }
        }
    }

    // Writes the bytes the decoder has completed.
    void take_bytes(decoder& from) {
        if (!from.found()) {
            return;
        }
        open_once();
        const std::size_t n = from.byte_count();
        if (n > 0 && std::fwrite(from.bytes(), 1, n, out) != n) {
            fail("Unable to write " + path);
        }
        from.clear_bytes();
    }

    void finish() {
        if (!platform::finish_output(out)) {
            fail("Unable to write " + path);
        }
    }
};

// Reads the WAV file to its end (or to the end of the signal), feeding its
// samples to the decoder, which is made once the header has given the format.
void read_wav(std::FILE* in, const options& o, tape_image& tape) {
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
                signal.emplace(settings_for(reader.format(), o));
            }
            if (n > 0) {
                signal->feed(frames, n);
                tape.take_bytes(*signal);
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
    if (!signal) {
        fail(describe(wav_error::truncated, o.wav_path));
    }
}

std::string cut_short_text() {
    return "the WAV ends before its data: " + std::to_string(reader.data_received()) + " of " +
           std::to_string(reader.data_expected()) + " bytes";
}

void print_report(const options& o) {
    if (o.quiet) {
        return;
    }
    if (!signal->found()) {
        platform::print_line("No samples: the tape image is empty", true);
        return;
    }
    std::size_t length = format_report(signal->report(), settings_for(reader.format(), o),
                                       report_text, sizeof report_text);
    if (length > 0 && report_text[length - 1] == '\n') {
        --length;
    }
    platform::print_line(std::string(report_text, length), true);
}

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
        platform::print_line(
            o.unknown.empty() ? usage : "Unknown option: " + o.unknown + "\n" + usage, true);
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

    tape_image tape{o.tape_path};
    read_wav(in, o, tape);
    std::fclose(in);

    signal->finish();
    tape.take_bytes(*signal);
    if (!signal->found()) {
        // An existing tape image is replaced only by what a signal gave.
        if (reader.cut_short()) {
            fail(o.wav_path + ": " + cut_short_text());
        }
        if (reader.frames_read() > 0 || !image_format(reader.format())) {
            fail(o.wav_path + ": no signal found");
        }
        // No samples at all, as bitpulse writes them: the WAV image of an
        // empty tape image.
        tape.open_once();
    } else if (reader.cut_short()) {
        signal->cut_short(reader.data_received(), reader.data_expected());
    }
    tape.finish();

    print_report(o);
    return signal->report().uncertain > 0 ? 2 : 0;
}
