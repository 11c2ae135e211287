// SPDX-License-Identifier: MIT
// bitpulse-play: plays a tape image as exact 48 kHz frames through the sound
// system, or writes those frames as a WAV file.
//
// The run: read the command line, open the tape image, measure it (or read a
// pipe or device to its end), then either open the audio device, play half
// a second of rest, every tape byte and half a second of rest, and wait until
// all of it has been heard; or refuse a tape image too large for a WAV file
// and a WAV file that is the tape image, open the WAV file, write the header
// and the same frames, close. Every failure prints one line on standard
// error, removes a partial WAV file and ends with status 1; standard output
// carries only the WAV file, the help and the device list.
#include "platform/platform.hpp"
#include "programs/progress.hpp"
#include "programs/spool.hpp"
#include "signal/render.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

std::FILE* fd;  // the tape image
std::FILE* fd2; // the WAV file

namespace {

const char* const usage = "Usage: bitpulse-play [--device NAME] [--invert] [--volume PERCENT] "
                          "<tape_image> [<wav_file>]";

const char* const help =
    R"(Usage: bitpulse-play [--device NAME] [--invert] [--volume PERCENT] <tape_image>
       bitpulse-play [--invert] [--volume PERCENT] <tape_image> <wav_file>
       bitpulse-play --list-devices | --help | --version

Plays a tape image into an old computer's cassette input: every bit, most
significant first, as 10 frames of 16-bit mono sound at 48000 frames per
second, between half a second of silence before and after. With a WAV file,
writes those frames there instead (/dev/stdout for a pipe).

  --device NAME     the output to play on (default: the system's default);
                    see --list-devices
  --invert          swap the levels of set and clear bits
  --volume PERCENT  1 to 133; 100 is 3/4 of full scale (default: 100)
  --list-devices    list the outputs and exit
  --help, -h        show this help and exit
  --version         show the version and exit)";

// A live playback spools a pipe or a device to a temporary file, to know its
// length: up to this size (over 18 days of sound).
constexpr std::uint64_t max_spooled_tape_size = std::uint64_t{1} << 30;

// Frames are made from this many tape bytes at a time: a large block for a
// file, 50 ms of sound for a device, so that the progress line moves often.
constexpr std::size_t file_block = 8192;
constexpr std::size_t device_block = 30;
constexpr std::size_t block_frames = file_block * frames_per_byte;
unsigned char tape_block[file_block];
unsigned char frame_block[block_frames * bytes_per_frame];

// The progress line is redrawn each time this many frames (0.2 s) have gone.
constexpr std::uint64_t progress_step = frame_rate / 5;

struct settings {
    enum { play, write, list_devices, show_help, show_version } action = play;
    std::string tape_path;
    std::string wav_path;
    std::string device = "default";
    bool device_given = false;
    bool invert = false;
    unsigned volume = default_volume;
};

[[noreturn]] void fail(const std::string& message) {
    platform::remove_output();
    platform::print_line(message, true);
    std::exit(1); // NOLINT(concurrency-mt-unsafe): one thread runs here
}

// The percent in text, if it is a whole number from min_volume to max_volume.
bool parse_volume(const std::string& text, unsigned& volume) {
    if (text.empty() || text.size() > 3 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    volume = static_cast<unsigned>(std::stoul(text));
    return volume >= min_volume && volume <= max_volume;
}

// Reads the command line into s; ends the run with a message if it is wrong.
// Options come anywhere before "--"; "-" alone is a path.
settings parse_command_line(const std::vector<std::string>& args) {
    settings s;
    std::vector<std::string> paths;
    bool options_end = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_end || arg.size() < 2 || arg[0] != '-') {
            paths.push_back(arg);
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string option = arg.substr(0, equals);
        const bool takes_value = option == "--device" || option == "--volume";
        std::string value;
        if (takes_value && equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (takes_value && i + 1 < args.size()) {
            value = args[++i];
        } else if (takes_value || equals != std::string::npos) {
            fail(usage);
        }
        if (arg == "--") {
            options_end = true;
        } else if (option == "--device") {
            s.device = value;
            s.device_given = true;
        } else if (option == "--volume") {
            if (!parse_volume(value, s.volume)) {
                fail("Volume must be a whole number from 1 to 133: " + value);
            }
        } else if (arg == "--invert") {
            s.invert = true;
        } else if (arg == "--list-devices") {
            s.action = settings::list_devices;
        } else if (arg == "--help" || arg == "-h") {
            s.action = settings::show_help;
            return s;
        } else if (arg == "--version") {
            s.action = settings::show_version;
            return s;
        } else {
            fail("Unknown option: " + arg + "\n" + usage);
        }
    }
    if (s.action == settings::list_devices) {
        if (!paths.empty()) {
            fail(usage);
        }
        return s;
    }
    if (paths.empty() || paths.size() > 2 || (paths.size() == 2 && s.device_given)) {
        fail(usage);
    }
    s.tape_path = paths[0];
    if (paths.size() == 2) {
        s.action = settings::write;
        s.wav_path = paths[1];
    }
    return s;
}

std::string no_sound_message(const std::string& tape_path) {
    return "This bitpulse-play was built without sound; to play, run: bitpulse-play " +
           (tape_path.empty() ? std::string("TAPE") : tape_path) + " /dev/stdout | aplay";
}

// Reads the next count bytes of the tape image and makes their frames.
// False if they cannot be read.
bool render_next(std::size_t count, render_levels levels) {
    if (std::fread(tape_block, 1, count, fd) != count) {
        return false;
    }
    render_bytes(tape_block, count, levels, frame_block);
    return true;
}

void write_frames(const std::string& wav_path, std::size_t count) {
    if (std::fwrite(frame_block, bytes_per_frame, count, fd2) != count) {
        fail("Unable to write " + wav_path);
    }
}

void write_wav(const settings& s, std::uint64_t n, render_levels levels) {
    fd2 = platform::open_output(s.wav_path);
    if (!fd2) {
        fail("Unable to open " + s.wav_path);
    }
    unsigned char header[44];
    render_header(n, header);
    if (std::fwrite(header, 1, sizeof header, fd2) != sizeof header) {
        fail("Unable to write " + s.wav_path);
    }
    render_rest(rest_frames, frame_block);
    write_frames(s.wav_path, rest_frames);
    for (std::uint64_t left = n; left > 0;) {
        const std::size_t count = left < file_block ? static_cast<std::size_t>(left) : file_block;
        if (!render_next(count, levels)) {
            fail("Unable to read " + s.tape_path);
        }
        write_frames(s.wav_path, count * frames_per_byte);
        left -= count;
    }
    render_rest(rest_frames, frame_block);
    write_frames(s.wav_path, rest_frames);
    const bool finished = platform::finish_output(fd2);
    fd2 = nullptr;
    if (!finished) {
        fail("Unable to write " + s.wav_path);
    }
}

// The progress line on standard error, when that is a terminal, as wide as
// the terminal allows and redrawn at once when the terminal is resized.
class progress {
  public:
    progress(std::uint64_t total, const std::string& path)
        : shown(platform::error_stream_is_terminal()), total(total), path(path) {
        if (shown) {
            platform::terminal_resized(); // from here on, a resize is seen
            columns = platform::terminal_width();
        }
    }

    void advance(std::uint64_t frames) {
        done += frames;
        if (!shown) {
            return;
        }
        if (platform::terminal_resized()) {
            // The old line may be wider than the new terminal: clear what
            // the new width shows of it.
            columns = platform::terminal_width();
            clear();
        } else if (done - drawn < progress_step && done != total) {
            return;
        }
        draw(progress_line(done, total, frame_rate, path, columns));
        drawn = done;
    }

    void clear() {
        if (shown && width > 0) {
            const std::size_t blank = width < columns ? width : columns - 1;
            platform::print_status("\r" + std::string(blank, ' ') + "\r");
            width = 0;
        }
    }

  private:
    void draw(const std::string& line) {
        // Padded over whatever is left of the last line.
        const std::size_t line_width = text_columns(line);
        const std::size_t padding = line_width < width ? width - line_width : 0;
        platform::print_status("\r" + line + std::string(padding, ' '));
        width = line_width;
    }

    bool shown;
    std::uint64_t total;
    std::string path;
    std::uint64_t done = 0;
    std::uint64_t drawn = 0;
    std::size_t columns = 80; // the terminal's width
    std::size_t width = 0;    // the columns the line on screen takes
};

// Ends the run if the audio call did not succeed.
void check(platform::audio result, progress& line, const settings& s) {
    if (result == platform::audio::done) {
        return;
    }
    line.clear();
    if (result == platform::audio::interrupted) {
        platform::end_interrupted();
    }
    fail("Unable to play on audio device " + s.device);
}

void play(const settings& s, std::uint64_t n, render_levels levels) {
    switch (platform::open_audio(s.device)) {
    case platform::audio::unsupported:
        fail(no_sound_message(s.tape_path));
    case platform::audio::failed:
        fail("Unable to open audio device " + s.device);
    case platform::audio::interrupted:
        platform::end_interrupted();
    case platform::audio::done:
        break;
    }
    progress line(frame_count(n), s.tape_path);
    // The rest, in blocks of the same length as the tape's.
    constexpr std::size_t rest_block = device_block * frames_per_byte;
    render_rest(rest_block, frame_block);
    for (std::uint64_t left = rest_frames; left > 0;) {
        const std::size_t count = left < rest_block ? static_cast<std::size_t>(left) : rest_block;
        check(platform::play_audio(frame_block, count), line, s);
        line.advance(count);
        left -= count;
    }
    for (std::uint64_t left = n; left > 0;) {
        const std::size_t count =
            left < device_block ? static_cast<std::size_t>(left) : device_block;
        if (!render_next(count, levels)) {
            line.clear();
            fail("Unable to read " + s.tape_path);
        }
        check(platform::play_audio(frame_block, count * frames_per_byte), line, s);
        line.advance(count * frames_per_byte);
        left -= count;
    }
    render_rest(rest_block, frame_block);
    for (std::uint64_t left = rest_frames; left > 0;) {
        const std::size_t count = left < rest_block ? static_cast<std::size_t>(left) : rest_block;
        check(platform::play_audio(frame_block, count), line, s);
        line.advance(count);
        left -= count;
    }
    check(platform::drain_audio(), line, s);
    line.clear();
}

void list_devices() {
    std::vector<platform::audio_device> devices;
    switch (platform::list_audio_devices(devices)) {
    case platform::audio::unsupported:
        fail(no_sound_message(""));
    case platform::audio::done:
        break;
    default:
        fail("Unable to list the audio devices");
    }
    if (devices.empty()) {
        fail("No sound output found");
    }
    for (const platform::audio_device& device : devices) {
        platform::print_line(device.name, false);
        // The description's lines, indented under the name.
        for (std::size_t start = 0; start < device.description.size();) {
            std::size_t end = device.description.find('\n', start);
            if (end == std::string::npos) {
                end = device.description.size();
            }
            platform::print_line("    " + device.description.substr(start, end - start), false);
            start = end + 1;
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    platform::open_closed_standard_streams();
    const settings s = parse_command_line(platform::arguments(argc, argv));
    switch (s.action) {
    case settings::show_help:
        platform::print_line(help, false);
        return 0;
    case settings::show_version:
        platform::print_line(std::string("bitpulse-play ") + BITPULSE_VERSION, false);
        return 0;
    case settings::list_devices:
        list_devices();
        return 0;
    case settings::play:
    case settings::write:
        break;
    }
    const bool writing = s.action == settings::write;
    if (writing) {
        platform::fail_writes_past_size_limit();
    }

    fd = platform::open_input(s.tape_path);
    if (!fd) {
        fail("Unable to open " + s.tape_path);
    }

    // A WAV file's header must state its size; live playback has no limit
    // but the spool's.
    const std::uint64_t limit = writing ? max_render_tape_size : max_spooled_tape_size;
    std::uint64_t n = 0;
    std::FILE* copy = nullptr;
    const bool measured = platform::regular_file_size(fd, n) && n > 0;
    switch (measured ? spooled::done : spool(fd, limit, copy, n)) {
    case spooled::too_large:
        fail("Tape image too large: " + s.tape_path);
    case spooled::read_failed:
        fail("Unable to read " + s.tape_path);
    case spooled::copy_failed:
        fail("Unable to write the copy of " + s.tape_path + " in " + platform::temporary_folder());
    case spooled::done:
        break;
    }
    if (writing && n > limit) {
        fail("Tape image too large: " + s.tape_path);
    }
    if (writing && platform::same_file(fd, s.wav_path)) {
        fail("Tape image and WAV file are the same file: " + s.wav_path);
    }
    if (copy) {
        std::fclose(fd);
        fd = copy;
    }

    const render_levels levels = levels_for(s.volume, s.invert);
    if (writing) {
        write_wav(s, n, levels);
    } else {
        play(s, n, levels);
    }
    return 0;
}
