// SPDX-License-Identifier: MIT
// Reading WAV files: headers as real tools write them, table by table.
#include "signal/wav_image.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The tests build WAV files byte by byte in memory, run them through wav_reader and check the
// format, samples and error that come out. Small put functions, all least significant byte first,
// feed wav_file, which turns a header description into a file; odd or broken files are assembled
// by hand. read_all then plays the caller's part, handing over the input in pieces and collecting
// the frames, so that the same file can be cut at different places. It tells the reader when the
// input ends, and only then is the outcome final.
void put16(bytes& b, unsigned v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}

void put32(bytes& b, std::uint32_t v) {
    // The low half goes first, which keeps all four bytes in least-significant-first order.
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

void put_id(bytes& b, const char* id) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<unsigned char>(id[i]));
    }
}

void put_chunk(bytes& b, const char* id, const bytes& body) {
    put_id(b, id);
    // The stated size leaves out the pad byte, so a reader has to skip one byte more than an odd
    // size says.
    put32(b, static_cast<std::uint32_t>(body.size()));
    b.insert(b.end(), body.begin(), body.end());
    if (body.size() % 2) {
        b.push_back(0); // pad byte
    }
}

// A WAV file's description, turned into bytes by wav_file.
struct header {
    // The usual WAV format tags: 1 is PCM, 3 is floating point and 2, used below for a refusal, is
    // ADPCM.
    unsigned tag = 1;
    unsigned channels = 1;
    std::uint32_t rate = 48000;
    // Kept apart from width so that a file can hold 12 bits in 2 bytes, or claim more bits than
    // its bytes have room for.
    unsigned bits = 16;
    unsigned width = 2; // bytes per sample
    bool extensible = false;
    // 0 means the same as bits.
    unsigned valid_bits = 0;
    const char* riff = "RIFF";
    bool list_before = false; // a LIST chunk of odd size before "fmt "
    bool fact_between = false;
    int data_size = -1; // -1: the real one; otherwise written as given (0, 0xFFFFFFFF)
};

bytes wav_file(const header& h, const bytes& data) {
    bytes fmt;
    // An extensible header has 0xFFFE here and carries the real tag further down, at the start of
    // the subformat.
    put16(fmt, h.extensible ? 0xFFFE : h.tag);
    put16(fmt, h.channels);
    put32(fmt, h.rate);
    put32(fmt, h.rate * h.channels * h.width);
    // The block size follows width, not bits, so the two can be made to disagree.
    put16(fmt, h.channels * h.width);
    put16(fmt, h.bits);
    if (h.extensible) {
        // The number of bytes after this field: 2 for the valid bits, 4 for the mask, 2 for the
        // tag and 14 for the rest of the subformat.
        put16(fmt, 22);
        put16(fmt, h.valid_bits ? h.valid_bits : h.bits);
        put32(fmt, h.channels == 2 ? 3 : 4); // channel mask
        put16(fmt, h.tag);
        const unsigned char tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                        0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), tail, tail + 14);
    }
    bytes b;
    put_id(b, h.riff);
    put32(b, 0); // filled in below
    put_id(b, "WAVE");
    if (h.list_before) {
        put_chunk(b, "LIST", bytes{'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 1, 0, 0, 0, 'x'});
    }
    put_chunk(b, "fmt ", fmt);
    if (h.fact_between) {
        put_chunk(b, "fact", bytes{1, 2, 3, 4});
    }
    // The data chunk is not written by put_chunk, because its stated size may differ from what
    // follows, and no pad byte is added after an odd number of bytes.
    put_id(b, "data");
    put32(b, h.data_size < 0 ? static_cast<std::uint32_t>(data.size())
                             : static_cast<std::uint32_t>(h.data_size));
    b.insert(b.end(), data.begin(), data.end());
    // A streaming writer leaves the RIFF size 0 as well.
    const auto riff_size = static_cast<std::uint32_t>(b.size() - 8);
    // Bytes 4 to 7 are the placeholder after the RIFF id. The size put there leaves out the first
    // 8 bytes of the file.
    if (h.data_size < 0) {
        b[4] = static_cast<unsigned char>(riff_size);
        b[5] = static_cast<unsigned char>(riff_size >> 8);
        b[6] = static_cast<unsigned char>(riff_size >> 16);
        b[7] = static_cast<unsigned char>(riff_size >> 24);
    }
    return b;
}

struct result {
    bool failed = false;
    wav_error error = wav_error::none;
    wav_format format;
    // Channels are interleaved, as in the file: a stereo file gives left, right, left, right.
    std::vector<float> samples;
};

// Reads a whole file, piece bytes at a time, into at most capacity frames a
// call.
result read_all(const bytes& file, std::size_t piece, std::size_t capacity = 64,
                wav_reader* used = nullptr) {
    wav_reader own;
    // A caller that needs to ask the reader more afterwards, such as whether the data was cut
    // short, passes in its own.
    wav_reader& reader = used ? *used : own;
    result r;
    // The number of channels is unknown until the header has been read, so there is room for the
    // most a file may have.
    std::vector<float> frames(capacity * max_wav_channels);
    for (std::size_t at = 0; at < file.size() && !reader.failed() && !reader.done();) {
        const std::size_t size = std::min(piece, file.size() - at);
        const unsigned char* data = file.data() + at;
        std::size_t left = size;
        // One call stops after capacity frames even if input is left, so the piece is offered
        // again until it is used up. read moves data and left forward itself.
        while (left > 0 && !reader.failed() && !reader.done()) {
            const std::size_t n = reader.read(data, left, frames.data(), capacity);
            // Until the header is complete there is no format to take the channel count from.
            if (reader.started()) {
                r.samples.insert(r.samples.end(), frames.begin(),
                                 frames.begin() +
                                     static_cast<std::ptrdiff_t>(n * reader.format().channels));
            }
        }
        // Only what the reader consumed counts, which is less than the piece if it stopped early.
        at += size - left;
        if (left > 0) {
            break; // done or failed
        }
    }
    // This must come before the results are read. A file that simply stops has shown no error so
    // far, and an empty one never enters the loop, so its not_wav error can only arise here.
    reader.end_of_input();
    r.failed = reader.failed();
    r.error = reader.error();
    r.format = reader.format();
    return r;
}

TEST(WavReader, ReadsTheFormatsRealToolsWrite) {
    // Two frames of every case: each channel's samples, as bytes and as floats.
    struct sample_case {
        const char* name;
        // Filled by position in the order of the fields above: tag, channels, rate, bits, width,
        // and then the optional ones.
        header h;
        bytes data;
        std::vector<float> expected;
        wav_sample_type type;
    };
    // Integers are scaled by their full range: the 8-bit 224 is (224 - 128) / 128 = 0.75, and the
    // 16-bit 0x7FFF is 32767 / 32768, just below 1. Where bits is less than the width, the value
    // sits at the top of its bytes, so 12 bits stored as 0x4000 still give 0.5.
    const sample_case cases[] = {
        {"bitpulse's own: 8-bit mono at 4800 Hz",
         {1, 1, 4800, 8, 1},
         {224, 32, 128, 0},
         {0.75f, -0.75f, 0.0f, -1.0f},
         wav_sample_type::unsigned8},
        {"16-bit stereo",
         {1, 2, 44100, 16, 2},
         {0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40, 0x00, 0x00},
         {-1.0f, 32767.0f / 32768, 0.5f, 0.0f},
         wav_sample_type::signed16},
        {"24-bit",
         {1, 1, 96000, 24, 3},
         {0x00, 0x00, 0x80, 0x00, 0x00, 0x40},
         {-1.0f, 0.5f},
         wav_sample_type::signed24},
        {"32-bit",
         {1, 1, 192000, 32, 4},
         {0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0xC0},
         {-1.0f, -0.5f},
         wav_sample_type::signed32},
        {"float 32",
         {3, 1, 48000, 32, 4},
         {0x00, 0x00, 0x40, 0x3F, 0x00, 0x00, 0x40, 0xBF},
         {0.75f, -0.75f},
         wav_sample_type::float32},
        {"float 64",
         {3, 1, 22050, 64, 8},
         {0, 0, 0, 0, 0, 0, 0xE8, 0x3F, 0, 0, 0, 0, 0, 0, 0xD0, 0xBF},
         {0.75f, -0.25f},
         wav_sample_type::float64},
        {"extensible 24 in 32",
         {1, 2, 48000, 32, 4, true, 24},
         {0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0xC0},
         {0.5f, -0.5f},
         wav_sample_type::signed32},
        {"extensible float, 6 channels",
         {3, 6, 48000, 32, 4, true},
         {0, 0, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xBF},
         {1, 0, 0, 0, 0, -1},
         wav_sample_type::float32},
        {"12 bits in 16", {1, 1, 8000, 12, 2}, {0x00, 0x40}, {0.5f}, wav_sample_type::signed16},
        {"LIST with a pad byte before fmt, fact before data",
         {1, 1, 44100, 16, 2, false, 0, "RIFF", true, true},
         {0x00, 0x40, 0x00, 0xC0},
         {0.5f, -0.5f},
         wav_sample_type::signed16},
        {"RF64",
         {1, 1, 48000, 16, 2, false, 0, "RF64"},
         {0x00, 0x40},
         {0.5f},
         wav_sample_type::signed16},
    };
    for (const sample_case& c : cases) {
        const bytes file = wav_file(c.h, c.data);
        // Single bytes split every header field and sample between calls, and 5-byte pieces split
        // them at shifting places. A capacity of one frame makes the reader stop and resume within
        // a piece. None of this may change the result.
        for (std::size_t piece : {file.size(), std::size_t{1}, std::size_t{5}}) {
            for (std::size_t capacity : {std::size_t{64}, std::size_t{1}}) {
                const result r = read_all(file, piece, capacity);
                EXPECT_FALSE(r.failed) << c.name << ": " << wav_error_text(r.error);
                EXPECT_EQ(r.format.rate, c.h.rate) << c.name;
                EXPECT_EQ(r.format.channels, c.h.channels) << c.name;
                EXPECT_EQ(r.format.type, c.type) << c.name;
                // Exact comparison is sound here because each expected value is a float without
                // rounding.
                EXPECT_EQ(r.samples, c.expected)
                    << c.name << ", " << piece << "-byte pieces, " << capacity << " frames";
            }
        }
    }
}

TEST(WavReader, StreamingSizesRunToTheEndOfTheInput) {
    // arecord and ffmpeg into a pipe leave the sizes 0 or 0xFFFFFFFF; a
    // file cut short states more than it holds, and says so; a partial
    // frame is dropped.
    const bytes data = {0x00, 0x40, 0x00, 0xC0, 0x00, 0x20, 0x01};
    for (int size : {0, -1, 1000}) {
        header h;
        h.data_size = size == -1 ? static_cast<int>(0xFFFFFFFFu) : size;
        wav_reader reader;
        // The seven bytes are three 16-bit frames and one stray byte, and pieces of 3 split the
        // second frame between two calls.
        const result r = read_all(wav_file(h, data), 3, 64, &reader);
        EXPECT_FALSE(r.failed) << size;
        EXPECT_EQ(r.samples, (std::vector<float>{0.5f, -0.5f, 0.25f})) << size;
        // A stated size of 0 is taken as unknown, so running out of input is then no shortfall.
        EXPECT_EQ(reader.cut_short(), size == 1000) << size;
        if (size == 1000) {
            // The stray byte counts as received although it makes no frame.
            EXPECT_EQ(reader.data_received(), 7u);
            EXPECT_EQ(reader.data_expected(), 1000u);
        }
    }
}

TEST(WavReader, Rf64SizesComeFromItsDs64Chunk) {
    // The data chunk's size is 0xFFFFFFFF and the real one, 2 bytes, is in
    // "ds64": the LIST chunk after the data is not sound.
    bytes file;
    put_id(file, "RF64");
    put32(file, 0xFFFFFFFFu);
    put_id(file, "WAVE");
    bytes ds64;
    // The 64-bit sizes in this chunk are written as two halves, low half first.
    put32(ds64, 0);
    put32(ds64, 0); // RIFF size, unused
    put32(ds64, 2);
    put32(ds64, 0); // data size
    put32(ds64, 1);
    put32(ds64, 0); // sample count
    put32(ds64, 0); // table length
    put_chunk(file, "ds64", ds64);
    bytes fmt;
    put16(fmt, 1);
    put16(fmt, 1);
    put32(fmt, 48000);
    put32(fmt, 96000);
    put16(fmt, 2);
    put16(fmt, 16);
    put_chunk(file, "fmt ", fmt);
    put_id(file, "data");
    // Taken as an open-ended stream, this size would turn the LIST chunk below into further
    // samples, and the single expected sample would not match.
    put32(file, 0xFFFFFFFFu);
    put16(file, 0x4000);
    put_chunk(file, "LIST", bytes{'I', 'N', 'F', 'O', 0x00, 0x7F, 0x00, 0x80});
    wav_reader reader;
    const result r = read_all(file, 5, 64, &reader);
    EXPECT_FALSE(r.failed) << wav_error_text(r.error);
    EXPECT_EQ(r.samples, (std::vector<float>{0.5f}));
    // The length to measure against is the 2 bytes from ds64, and both arrived.
    EXPECT_FALSE(reader.cut_short());
}

TEST(WavReader, FloatsThatAreNoSoundAreNaN) {
    // Infinities, NaN and values no recorder makes mark a dropout for the
    // decoder; loud but finite samples stay.
    const float values[] = {0.5f, INFINITY, -INFINITY, NAN, 1e30f, -9.0f, 7.5f, -1.0f};
    bytes data;
    for (float v : values) {
        std::uint32_t raw;
        // Copying the bytes keeps the exact bit pattern, including that of NaN.
        std::memcpy(&raw, &v, sizeof raw);
        put32(data, raw);
    }
    const result r = read_all(wav_file(header{3, 1, 48000, 32, 4}, data), 64);
    // The order and number of samples must hold: a bad value is replaced in its place, not
    // dropped, so later samples keep their time.
    ASSERT_EQ(r.samples.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        // The values to be kept are 0.5, 7.5 and -1; the finite 1e30 and -9 between them are to
        // become NaN.
        const bool sound = i == 0 || i >= 6;
        // NaN is unequal even to itself, so it needs isnan and not a comparison.
        EXPECT_EQ(std::isnan(r.samples[i]), !sound) << i;
        if (sound) {
            EXPECT_EQ(r.samples[i], values[i]) << i;
        }
    }
    bytes data64;
    // 1e300 is finite as a double but beyond the range of a float, so it has to be caught as well.
    for (double v : {1e300, 0.25}) {
        std::uint64_t raw;
        std::memcpy(&raw, &v, sizeof raw);
        put32(data64, static_cast<std::uint32_t>(raw));
        put32(data64, static_cast<std::uint32_t>(raw >> 32));
    }
    const result r64 = read_all(wav_file(header{3, 1, 48000, 64, 8}, data64), 64);
    ASSERT_EQ(r64.samples.size(), 2u);
    EXPECT_TRUE(std::isnan(r64.samples[0]));
    EXPECT_EQ(r64.samples[1], 0.25f);
}

TEST(WavReader, LeavesWhatFollowsTheDataChunk) {
    header h;
    bytes file = wav_file(h, bytes{0x00, 0x40});
    // Added after wav_file has set the RIFF size, so only the data chunk's own size tells the
    // reader where the sound ends.
    put_chunk(file, "LIST", bytes{'a', 'b', 'c', 'd'});
    wav_reader reader;
    float frames[8];
    const unsigned char* data = file.data();
    std::size_t size = file.size();
    EXPECT_EQ(reader.read(data, size, frames, 8), 1u);
    EXPECT_TRUE(reader.done());
    // size is what the reader left untouched: the LIST chunk's 8-byte header and 4-byte body.
    EXPECT_EQ(size, 12u);
    EXPECT_EQ(frames[0], 0.5f);
}

TEST(WavReader, RefusesWhatItCannotRead) {
    struct error_case {
        const char* name;
        bytes file;
        wav_error error;
    };
    // Two zero bytes make one 16-bit frame of data, so the refusal comes from the header.
    auto with = [](const header& h) { return wav_file(h, bytes{0, 0}); };
    header adpcm;
    adpcm.tag = 2;
    header nine;
    nine.channels = 9;
    header none;
    none.channels = 0;
    bytes two_formats = with(header{});
    {
        // A second "fmt " chunk after the first, stating another rate.
        bytes second;
        // The RIFF header takes 12 bytes and the chunk's id and size 8, so the 16-byte body is at
        // 20 to 35. The new chunk goes in at 36, right before the data chunk.
        put_chunk(second, "fmt ", bytes(two_formats.begin() + 20, two_formats.begin() + 36));
        two_formats.insert(two_formats.begin() + 36, second.begin(), second.end());
    }
    header slow;
    slow.rate = 4000;
    header fast;
    fast.rate = 400000;
    header eight_bytes;
    eight_bytes.width = 8;
    eight_bytes.bits = 64; // PCM, not float
    header odd_block;
    // Three bytes have room for 24 bits, fewer than the 32 stated.
    odd_block.width = 3;
    odd_block.bits = 32;
    bytes no_format;
    // Built by hand, since wav_file writes a format chunk in every file.
    put_id(no_format, "RIFF");
    put32(no_format, 100);
    put_id(no_format, "WAVE");
    put_chunk(no_format, "data", bytes{0, 0});
    bytes short_format;
    put_id(short_format, "RIFF");
    put32(short_format, 100);
    put_id(short_format, "WAVE");
    // A format chunk needs at least 16 bytes; this one has 14, each with the value 1.
    put_chunk(short_format, "fmt ", bytes(14, 1));
    const std::string text = "10 PRINT \"HELLO\"\n20 GOTO 10\n";
    const error_case cases[] = {
        {"text", bytes(text.begin(), text.end()), wav_error::not_wav},
        {"empty", bytes{}, wav_error::not_wav},
        {"AVI", bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '}, wav_error::not_wav},
        {"FLAC", bytes{'f', 'L', 'a', 'C', 0, 0, 0, 0x22}, wav_error::flac},
        {"Ogg", bytes{'O', 'g', 'g', 'S', 0, 2}, wav_error::ogg},
        {"MP3 with ID3", bytes{'I', 'D', '3', 4, 0}, wav_error::mp3},
        {"MP3 frame", bytes{0xFF, 0xFB, 0x90, 0x64}, wav_error::mp3},
        {"M4A", bytes{0, 0, 0, 0x20, 'f', 't', 'y', 'p', 'M', '4', 'A', ' '}, wav_error::mp4},
        {"AIFF", bytes{'F', 'O', 'R', 'M', 0, 0, 0, 0, 'A', 'I', 'F', 'F'}, wav_error::aiff},
        {"ADPCM", with(adpcm), wav_error::encoding},
        {"9 channels", with(nine), wav_error::channels},
        {"0 channels", with(none), wav_error::no_channels},
        {"two fmt chunks", two_formats, wav_error::two_formats},
        {"4000 Hz", with(slow), wav_error::rate},
        {"400000 Hz", with(fast), wav_error::rate},
        {"64-bit PCM", with(eight_bytes), wav_error::sample_bits},
        {"bits beyond the block", with(odd_block), wav_error::bad_format},
        {"data before fmt", no_format, wav_error::no_format},
        {"fmt too short", short_format, wav_error::bad_format},
    };
    for (const error_case& c : cases) {
        // Pieces of 7 bytes also split signatures: the "ftyp" of the M4A case lies in bytes 4 to
        // 7, so its last letter comes with the second piece.
        const result r = read_all(c.file, 7);
        EXPECT_TRUE(r.failed) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name << ": " << wav_error_text(r.error);
        // This ties the function to the order of the enumerators: the container errors must stay
        // together, from flac to aiff.
        EXPECT_EQ(wav_error_is_container(c.error),
                  c.error >= wav_error::flac && c.error <= wav_error::aiff)
            << c.name;
    }
}

TEST(WavReader, AHeaderCutShortIsTruncated) {
    header h;
    // The extra chunk lets some cuts fall inside a chunk that is skipped, or just before its pad
    // byte.
    h.list_before = true;
    const bytes file = wav_file(h, bytes{0, 0});
    const std::size_t header_end = file.size() - 2;
    // Starts at 1 because an input without bytes is reported as not_wav, not as truncated.
    for (std::size_t cut = 1; cut < header_end; ++cut) {
        const result r = read_all(bytes(file.begin(), file.begin() + static_cast<long>(cut)), 4);
        EXPECT_TRUE(r.failed) << cut;
        EXPECT_EQ(r.error, wav_error::truncated) << cut << ": " << wav_error_text(r.error);
    }
    // The header alone is a WAV file without samples.
    const result empty =
        read_all(bytes(file.begin(), file.begin() + static_cast<long>(header_end)), 4);
    // The data chunk still states 2 bytes here, but missing sound is not an error once the header
    // is complete.
    EXPECT_FALSE(empty.failed);
    EXPECT_TRUE(empty.samples.empty());
}

TEST(WavReader, ReadsBackWhatTheFormatWrites) {
    const unsigned char tape[] = {0xA5, 0x00, 0xFF};
    unsigned char samples[24];
    // Three tape bytes expand to 24 samples, one for each bit, which together with image_header's
    // bytes make a whole file.
    expand_samples(tape, 3, samples);
    bytes file(header_size);
    image_header(3, file.data());
    file.insert(file.end(), samples, samples + 24);
    const result r = read_all(file, 10);
    ASSERT_FALSE(r.failed);
    EXPECT_EQ(r.format.rate, 4800u);
    ASSERT_EQ(r.samples.size(), 24u);
    for (std::size_t i = 0; i < 24; ++i) {
        const bool set = (tape[i / 8] >> (7 - i % 8)) & 1;
        // The two levels 224 and 32 lie 96 above and below the middle of 128, and 96 / 128 is
        // exactly 0.75.
        EXPECT_EQ(r.samples[i], set ? 0.75f : -0.75f) << i;
    }
}

} // namespace
