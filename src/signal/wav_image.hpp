// SPDX-License-Identifier: MIT
// The WAV image of a tape image.
//
// A WAV image is a 44-byte RIFF/WAVE header for unsigned 8-bit mono PCM at
// 4800 samples per second, followed by one sample for every bit of the tape
// image, most significant bit first: 224 for a set bit, 32 for a clear one.
// A tape image of N bytes gives 44 + 8 * N bytes.
//
// The module also reads WAV files as recorders, editors and converters write
// them (wav_reader), for turning a recording back into a tape image.
#ifndef BITPULSE_WAV_IMAGE_HPP
#define BITPULSE_WAV_IMAGE_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr std::size_t header_size = 44;

// The largest tape image whose size the header can state: the RIFF chunk size,
// 8 * N + 36, must fit in 32 bits.
constexpr std::uint64_t max_tape_size = (0xFFFFFFFFu - 36u) / 8u;

// The pure core: no I/O, no state. Each function writes into the caller's
// memory.

// The 44-byte header of a mono PCM WAV file at header: rate frames per
// second, bits (8 or 16) a sample, data_size bytes of samples
// (data_size <= 0xFFFFFFFF - 36).
void pcm_header(std::uint32_t rate, unsigned bits, std::uint32_t data_size, unsigned char* header);

// The 44-byte header of the WAV image of a tape image of n bytes
// (n <= max_tape_size) at header.
void image_header(std::uint32_t n, unsigned char* header);

// Expands count tape bytes into their 8 * count samples at samples.
void expand_samples(const unsigned char* bytes, std::size_t count, unsigned char* samples);

// The format on an output stream, for the run.

// The header template. Bytes 4 to 7 (RIFF chunk size) and 40 to 43 (data
// chunk size) are filled in by write_header; the rest never changes.
extern unsigned char sample_riff[header_size];

// Fills in sample_riff for a tape image of n bytes and writes the 44 header
// bytes to out as one block. Returns false if the write fails.
bool write_header(std::uint32_t n, std::FILE* out);

// Writes the 8 * count samples of bytes[0] to bytes[count - 1] to out, in
// order. Memory use does not depend on count. Returns false if a write fails.
bool write_samples(const unsigned char* bytes, std::size_t count, std::FILE* out);

// Reading WAV files.
//
// The reader takes the bytes of a file in blocks of any size, as they come
// from a file or a pipe, and gives its samples as interleaved floats, full
// scale 1. It reads RIFF (and RF64) WAVE files: PCM of 8, 16, 24 and 32 bits,
// 32 and 64-bit float, WAVE_FORMAT_EXTENSIBLE, 1 to 8 channels, 4800 to
// 384000 frames per second. Chunks other than "fmt " and "data" are skipped,
// with their pad byte. A data chunk whose size is 0 or 0xFFFFFFFF (written
// by a program that could not go back to fill it in, such as arecord or
// ffmpeg into a pipe) runs to the end of the input, unless an RF64 file's
// "ds64" chunk states its size. One that states more than the input holds is
// read to the end of the input and said to be cut short (cut_short()). A
// float sample that is not a number, infinite or beyond max_float_sample is
// no sound: it is given as a NaN, for the decoder to take as a dropout.
// Memory use is constant.

constexpr unsigned max_wav_channels = 8;
constexpr std::uint32_t min_wav_rate = 4800;
constexpr std::uint32_t max_wav_rate = 384000;
// The largest float sample taken as sound, in full-scale units: 18 dB above
// full scale leaves room for any overshoot a resampler or a codec makes.
constexpr float max_float_sample = 8.0f;

enum class wav_sample_type { unsigned8, signed16, signed24, signed32, float32, float64 };

struct wav_format {
    std::uint32_t rate = 0; // frames per second
    unsigned channels = 0;  // samples per frame
    wav_sample_type type = wav_sample_type::signed16;
    unsigned bits = 0;       // significant bits per sample
    unsigned block_size = 0; // bytes per frame
};

// Whether a WAV file is in the format of a WAV image: unsigned 8-bit mono
// at 4800 Hz. One in it with no samples is the WAV image of an empty tape
// image; in any other format, no samples prove nothing, as a resampler
// gives none at all for the few samples of a tape image of a byte or two.
bool image_format(const wav_format& format);

enum class wav_error {
    none,
    not_wav,     // not a RIFF/WAVE file, nor one of the containers below
    truncated,   // the input ends before the samples start
    no_format,   // a data chunk before any "fmt " chunk
    bad_format,  // a "fmt " chunk that contradicts itself
    encoding,    // compressed or otherwise not PCM or float
    sample_bits, // a sample size other than those above
    channels,    // more than max_wav_channels
    no_channels, // a format of 0 channels
    two_formats, // a second "fmt " chunk
    rate,        // outside min_wav_rate to max_wav_rate
    flac,        // other containers, which must be converted first
    mp3,
    ogg,
    mp4,
    aiff,
};

// The reason, in a few words ("not a WAV file", "a FLAC file, not WAV").
const char* wav_error_text(wav_error error);

// True for the errors that name another container (FLAC, MP3, Ogg, MP4/M4A,
// AIFF), which a converter such as ffmpeg or sox turns into WAV.
bool wav_error_is_container(wav_error error);

class wav_reader {
  public:
    // Takes bytes from data (advancing data and size past those it has
    // used) and writes up to capacity whole frames to frames, interleaved.
    // Returns the number of frames written. It stops taking bytes when frames
    // is full, when the data chunk is complete, or on an error; bytes after
    // the data chunk are left alone.
    std::size_t read(const unsigned char*& data, std::size_t& size, float* frames,
                     std::size_t capacity);

    // Tells the reader that the input has ended. An input that ends before
    // the samples start is an error (wav_error::truncated); a partial last
    // frame is dropped.
    void end_of_input();

    // The format, once the samples have started (started() is true).
    const wav_format& format() const {
        return format_;
    }
    bool started() const {
        return stage_ == stage::data || stage_ == stage::done;
    }
    // True once the data chunk is complete: no more frames will come.
    bool done() const {
        return stage_ == stage::done;
    }
    bool failed() const {
        return stage_ == stage::failed;
    }
    wav_error error() const {
        return error_;
    }
    std::uint64_t frames_read() const {
        return frames_read_;
    }
    // True when the input ended before the data chunk's stated size; then
    // data_received() of data_expected() bytes came.
    bool cut_short() const {
        return cut_short_;
    }
    std::uint64_t data_expected() const {
        return data_expected_;
    }
    std::uint64_t data_received() const {
        return data_expected_ - data_left_;
    }

  private:
    enum class stage { riff, chunk_header, format_chunk, ds64_chunk, skip, data, done, failed };

    void fail(wav_error error);
    void parse_riff();
    void parse_chunk_header();
    void parse_format();
    void parse_ds64();
    std::size_t convert(const unsigned char* bytes, std::size_t frame_count, float* frames) const;

    stage stage_ = stage::riff;
    wav_error error_ = wav_error::none;
    wav_format format_;
    bool have_format_ = false;
    // The header field or chunk being gathered, and how much of it is there.
    unsigned char field_[64] = {};
    std::size_t field_size_ = 0;
    std::size_t field_needed_ = 12;
    // The rest of the chunk being skipped or gathered, pad byte included.
    std::uint64_t chunk_left_ = 0;
    // The bytes of the data chunk still to come, unless it runs to the end.
    std::uint64_t data_left_ = 0;
    bool data_to_end_ = false;
    std::uint64_t data_expected_ = 0;
    bool cut_short_ = false;
    // An RF64 file: its data chunk's size, from the "ds64" chunk, if any.
    bool rf64_ = false;
    std::uint64_t ds64_data_size_ = 0;
    // The start of a frame split between two blocks.
    unsigned char partial_[max_wav_channels * 8] = {};
    std::size_t partial_size_ = 0;
    std::uint64_t frames_read_ = 0;
};

#endif
