// SPDX-License-Identifier: MIT
// The signal modules, exported to the web page as one WebAssembly module that
// imports nothing. The page moves bytes in and out of the buffers named here
// and calls the functions; every rule about the signal stays in the modules.
//
// Sizes and frame positions that can pass 2^32 cross as double (exact to
// 2^53), so that the page never handles a BigInt.
#include "media_rate.hpp"
#include "signal/decode/decoder.hpp"
#include "signal/render.hpp"
#include "signal/wav_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#define EXPORT(name) extern "C" __attribute__((export_name(#name)))

// The C library's formatted output (the decoder's report is written with
// snprintf) links in its file streams, which would import three WASI system
// calls. Nothing here writes to a file, so none of them is ever made; they
// are answered here, "bad file descriptor", and the module imports nothing.
extern "C" {
constexpr std::int32_t bad_file = 8;
std::int32_t __imported_wasi_snapshot_preview1_fd_close(std::int32_t /*fd*/) {
    return bad_file;
}
std::int32_t __imported_wasi_snapshot_preview1_fd_seek(std::int32_t /*fd*/, std::int64_t /*offset*/,
                                                       std::int32_t /*whence*/,
                                                       std::int32_t /*new_offset*/) {
    return bad_file;
}
std::int32_t __imported_wasi_snapshot_preview1_fd_write(std::int32_t /*fd*/, std::int32_t /*iovs*/,
                                                        std::int32_t /*count*/,
                                                        std::int32_t /*written*/) {
    return bad_file;
}
}

// ---- The WAV image: 4800 samples per second, 8 bits (wav_image) ----------
// The page copies a run of tape bytes into tape_buffer, has expand turn them
// into samples in sample_buffer, and takes the header from header.

namespace {

// The largest run of tape bytes expanded at once.
constexpr std::size_t run = 1024 * 1024;
unsigned char tape_run[run];
unsigned char samples[8 * run];
unsigned char image_riff[header_size];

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
    image_header(n, image_riff);
    return image_riff;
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
// Constant-initialized: the module runs its dynamic initializers again at
// each call from outside, which would undo signal_volume. 100% is full_level.
render_levels volume{static_cast<std::int16_t>(full_level),
                     static_cast<std::int16_t>(-static_cast<int>(full_level))};
static_assert(default_volume == 100, "the initial levels are those of 100%");

// Writes the frames first to first + count - 1 of the tape image's signal
// (all within frame_count(tape_size)) at out.
void frames_of_signal(std::uint64_t first, std::size_t count, unsigned char* out) {
    const std::uint64_t bytes_begin = rest_frames;
    const std::uint64_t bytes_end = rest_frames + frames_per_byte * tape_size;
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

// The levels of the signal's bits from now on, as bitpulse-play's --volume
// percent (min_volume to max_volume) and --invert give them; false, and no
// change, for a percent outside that range.
EXPORT(signal_volume) bool signal_volume(double percent, bool invert) {
    if (!(percent >= min_volume && percent <= max_volume) ||
        percent != static_cast<double>(static_cast<unsigned>(percent))) {
        return false;
    }
    volume = levels_for(static_cast<unsigned>(percent), invert);
    return true;
}

EXPORT(min_volume) unsigned lowest_volume() {
    return min_volume;
}

EXPORT(max_volume) unsigned highest_volume() {
    return max_volume;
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

// ---- Reading a tape image back (decoder) ---------------------------------
// The decoder takes frames from a WAV file, through the WAV reader as
// bitpulse-decode reads it (read_wav_start, read_wav, read_wav_end), or from
// samples that the browser decoded or recorded (read_start, read_feed); then
// read_finish. The tape image's bytes that each call completes are in
// tape_out until the next call.

namespace {

// A window of a WAV file: at 4800 frames per second or more, it gives far
// fewer tape bytes than tape_out holds.
constexpr std::size_t window_size = 64 * 1024;
unsigned char window[window_size];
float frames[decoder::max_block * max_wav_channels];
unsigned char tape_bytes[64 * 1024];
std::size_t tape_count = 0;

// The decoder is large: it lives here, made again for each reading.
std::optional<decoder> reader;
decoder_settings settings;
wav_reader wav;
bool invert = false;
char report_text[8192];

void take_bytes() {
    const std::size_t n = reader->byte_count();
    if (n > 0 && tape_count + n <= sizeof tape_bytes) {
        std::memcpy(tape_bytes + tape_count, reader->bytes(), n);
        tape_count += n;
    }
    reader->clear_bytes();
}

int error_code(wav_error error) {
    return -static_cast<int>(error);
}

} // namespace

EXPORT(read_window) unsigned char* read_window() {
    return window;
}

EXPORT(read_window_size) std::size_t read_window_size() {
    return window_size;
}

EXPORT(read_frames) float* read_frames() {
    return frames;
}

EXPORT(read_max_block) std::size_t read_max_block() {
    return decoder::max_block;
}

EXPORT(tape_out) const unsigned char* tape_out() {
    return tape_bytes;
}

EXPORT(tape_out_size) std::size_t tape_out_size() {
    return tape_count;
}

// A WAV file's reading begins; invert: the signal's polarity is reversed.
EXPORT(read_wav_start) void read_wav_start(bool reversed) {
    reader.reset();
    wav = wav_reader{};
    invert = reversed;
    tape_count = 0;
}

// Reads size bytes of the WAV file from read_window, in order. Returns 0
// for more, 1 once the decoder needs no more, or a negative wav_error.
EXPORT(read_wav) int read_wav(std::size_t size) {
    tape_count = 0;
    const unsigned char* data = window;
    size = size < window_size ? size : window_size;
    while (size > 0 && !wav.failed() && !wav.done()) {
        const std::size_t n = wav.read(data, size, frames, decoder::max_block);
        if (wav.started() && !reader) {
            settings = decoder_settings{};
            settings.rate = wav.format().rate;
            settings.channels = wav.format().channels;
            settings.invert = invert;
            reader.emplace(settings);
        }
        if (n > 0) {
            reader->feed(frames, n);
            take_bytes();
            if (reader->done()) {
                return 1;
            }
        }
    }
    if (wav.failed()) {
        return error_code(wav.error());
    }
    return wav.done() ? 1 : 0;
}

// The WAV file has ended: 0, or a negative wav_error when it held no samples.
EXPORT(read_wav_end) int read_wav_end() {
    if (!wav.done() && !wav.failed()) {
        wav.end_of_input();
    }
    if (wav.failed()) {
        return error_code(wav.error());
    }
    return reader ? 0 : error_code(wav_error::truncated);
}

// The frames read from the WAV file.
EXPORT(read_wav_frames) double read_wav_frames() {
    return static_cast<double>(wav.frames_read());
}

// Whether the WAV file held no samples in the format of a WAV image: the
// WAV image of an empty tape image. In any other format, no samples are no
// signal.
EXPORT(read_wav_empty_image) bool read_wav_empty_image() {
    return wav.frames_read() == 0 && image_format(wav.format());
}

// The words of a wav_error (as negative as the calls above return it), as
// bitpulse-decode says them; and whether it names another container.
EXPORT(wav_error_words) const char* wav_error_words(int code) {
    return wav_error_text(static_cast<wav_error>(-code));
}

EXPORT(wav_error_names_container) bool wav_error_names_container(int code) {
    return wav_error_is_container(static_cast<wav_error>(-code));
}

// Whether a browser may decode what the WAV reader refused so: another
// container or none it knows, or a compressed WAV encoding.
EXPORT(wav_error_browser_may_decode) bool wav_error_browser_may_decode(int code) {
    const auto error = static_cast<wav_error>(-code);
    return error == wav_error::not_wav || error == wav_error::encoding ||
           wav_error_is_container(error);
}

// Samples' reading begins, with the limits of WAV files: 0, or a negative
// wav_error for a rate or a channel count outside them.
EXPORT(read_start) int read_start(std::uint32_t rate, unsigned channels, bool reversed) {
    reader.reset();
    wav = wav_reader{};
    tape_count = 0;
    if (rate < min_wav_rate || rate > max_wav_rate) {
        return error_code(wav_error::rate);
    }
    if (channels == 0) {
        return error_code(wav_error::no_channels);
    }
    if (channels > max_wav_channels) {
        return error_code(wav_error::channels);
    }
    settings = decoder_settings{};
    settings.rate = rate;
    settings.channels = channels;
    settings.invert = reversed;
    reader.emplace(settings);
    return 0;
}

// What the decoder knows: 1 a signal was found, 2 it has ended, 4 nothing
// more is to be learnt from the input.
EXPORT(read_state) unsigned read_state() {
    if (!reader) {
        return 0;
    }
    return (reader->found() ? 1u : 0u) | (reader->ended() ? 2u : 0u) | (reader->done() ? 4u : 0u);
}

// Feeds count frames (at most read_max_block) from read_frames; returns
// read_state.
EXPORT(read_feed) unsigned read_feed(std::size_t count) {
    tape_count = 0;
    if (reader) {
        reader->feed(frames, count < decoder::max_block ? count : decoder::max_block);
        take_bytes();
    }
    return read_state();
}

// The input has ended: the last bytes, and the report.
EXPORT(read_finish) unsigned read_finish() {
    tape_count = 0;
    if (reader) {
        reader->finish();
        take_bytes();
        if (wav.cut_short() && reader->found()) {
            reader->cut_short(wav.data_received(), wav.data_expected());
        }
    }
    return read_state();
}

// The report as bitpulse-decode prints it, as text ended by a zero.
EXPORT(read_report) const char* read_report() {
    report_text[0] = '\0';
    if (reader) {
        format_report(reader->report(), settings, report_text, sizeof report_text);
    }
    return report_text;
}

// All uncertain places, listed in the report or not.
EXPORT(read_uncertain) double read_uncertain() {
    return reader ? static_cast<double>(reader->report().uncertain) : 0;
}

// ---- The level of a recording --------------------------------------------
// What a level meter shows of count frames in read_frames: the peak in dBFS,
// and in words. Below -30 dBFS the noise of a tape and of a sound card's
// input weighs on the edges; from -0.3 dBFS the input has likely clipped.

namespace {
constexpr double quiet_dbfs = -30;
constexpr double clipping_dbfs = -0.3;
constexpr double floor_dbfs = -100;
} // namespace

EXPORT(input_level) double input_level(std::size_t count) {
    const std::size_t samples =
        (count < decoder::max_block ? count : decoder::max_block) * settings.channels;
    float peak = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        peak = std::max(peak, std::abs(frames[i]));
    }
    const double level = peak > 0 ? 20 * std::log10(static_cast<double>(peak)) : floor_dbfs;
    return std::max(level, floor_dbfs);
}

EXPORT(level_words) const char* level_words(double dbfs) {
    if (dbfs >= clipping_dbfs) {
        return "clipping";
    }
    return dbfs < quiet_dbfs ? "too quiet" : "good";
}

// ---- A recording kept as a WAV file --------------------------------------
// The header of a WAV file of frames mono 32-bit float samples at rate: the
// recording exactly as the decoder was given it. A recording too long for
// the sizes states 0xFFFFFFFF, which readers take as "to the end".

namespace {
// RIFF, an 18-byte "fmt " chunk (IEEE float), a "fact" chunk (the frames),
// then the data chunk's header.
constexpr std::size_t recording_header_bytes = 12 + 8 + 18 + 8 + 4 + 8;
unsigned char recording_riff[recording_header_bytes];

unsigned char* put(unsigned char* at, const char* text) {
    std::memcpy(at, text, 4);
    return at + 4;
}

unsigned char* put(unsigned char* at, std::uint32_t value, int bytes = 4) {
    for (int i = 0; i < bytes; ++i) {
        *at++ = static_cast<unsigned char>(value >> (8 * i));
    }
    return at;
}
} // namespace

EXPORT(recording_header_size) std::size_t recording_header_size() {
    return recording_header_bytes;
}

EXPORT(recording_header) const unsigned char* recording_header(std::uint32_t rate, double frames) {
    constexpr double most = 0xFFFFFFFFu - (recording_header_bytes - 8);
    const std::uint32_t data =
        4 * frames <= most ? static_cast<std::uint32_t>(4 * frames) : 0xFFFFFFFFu;
    const std::uint32_t riff =
        data == 0xFFFFFFFFu ? data : data + static_cast<std::uint32_t>(recording_header_bytes - 8);
    unsigned char* at = put(recording_riff, "RIFF");
    at = put(put(at, riff), "WAVE");
    at = put(put(at, "fmt "), 18);
    at = put(put(at, 3, 2), 1, 2); // IEEE float, one channel
    at = put(put(at, rate), 4 * rate);
    at = put(put(put(at, 4, 2), 32, 2), 0, 2); // block align, bits, no extension
    at = put(put(at, "fact"), 4);
    at = put(at, frames < 0xFFFFFFFFu ? static_cast<std::uint32_t>(frames) : 0xFFFFFFFFu);
    put(put(at, "data"), data);
    return recording_riff;
}

// ---- The rate of an audio file (media_rate) -------------------------------
// The page looks at the file a window at a time: from offset 0, then from
// wherever the probe asks, through read_window.

namespace {
std::optional<rate_probe> probe;
}

EXPORT(rate_probe_start) void rate_probe_start(double file_size) {
    probe.emplace(static_cast<std::uint64_t>(file_size));
}

// Looks at size bytes in read_window, from rate_probe_wanted: the rate, 0
// if the file does not say, or -1 for the bytes from rate_probe_wanted.
EXPORT(rate_probe_look) double rate_probe_look(std::size_t size) {
    switch (probe->look(window, size < window_size ? size : window_size)) {
    case rate_probe::answer::rate:
        return probe->rate();
    case rate_probe::answer::more:
        return -1;
    case rate_probe::answer::unknown:
        break;
    }
    return 0;
}

// Whether the file whose first size bytes are in read_window is a recording
// rather than a tape image.
EXPORT(looks_like_recording) bool recording_at_start(std::size_t size) {
    return looks_like_recording(window, size < window_size ? size : window_size);
}

EXPORT(rate_probe_wanted) double rate_probe_wanted() {
    return static_cast<double>(probe->wanted());
}
