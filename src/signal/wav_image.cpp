// SPDX-License-Identifier: MIT
#include "signal/wav_image.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

// Writes a tape image as a WAV file of one 8-bit sample a bit, and reads PCM and float WAV files
// into the caller's float frames. Writing is a header, then samples looked up a byte at a time.
// Reading is a state machine fed with pieces of any size: read gathers a field across calls, and
// the parser for the current stage sets the next stage and the bytes to gather or skip. The format
// must come before the data, since it gives the block size. Nothing leaves the failed stage, and
// end_of_input settles an unfinished one.
unsigned char sample_riff[header_size] = {
    'R',  'I',  'F', 'F', 0,   0,   0,   0,   // RIFF chunk size, filled in
    'W',  'A',  'V', 'E', 'f', 'm', 't', ' ', //
    16,   0,    0,   0,                       // format chunk size
    1,    0,                                  // format tag: PCM
    1,    0,                                  // one channel
    0xC0, 0x12, 0,   0,                       // 4800 samples per second
    0xC0, 0x12, 0,   0,                       // 4800 bytes per second
    1,    0,                                  // block align
    8,    0,                                  // bits per sample
    'd',  'a',  't', 'a', 0,   0,   0,   0,   // data chunk size, filled in
};

namespace {

constexpr unsigned char set_level = 224;
constexpr unsigned char clear_level = 32;

// The eight samples of every byte value, most significant bit first.
using pattern_table = std::array<std::array<unsigned char, 8>, 256>;

// Evaluated while compiling, so no start-up code fills the table. The mask starts at 0x80 and
// moves right, so value 0x81 gives 224, six times 32, then 224.
constexpr pattern_table make_patterns() {
    pattern_table table{};
    for (unsigned value = 0; value < 256; ++value) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            table[value][bit] = (value & (0x80u >> bit)) ? set_level : clear_level;
        }
    }
    return table;
}

constexpr pattern_table patterns = make_patterns();

// write_samples expands this many tape bytes at a time, into a block of
// samples on its own stack (64 KiB: small for any thread's stack, large
// enough that the stream writes it straight through).
constexpr std::size_t run_bytes = 8 * 1024;

void store_le16(unsigned char* at, std::uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void store_le32(unsigned char* at, std::uint32_t value) {
    store_le16(at, static_cast<std::uint16_t>(value));
    store_le16(at + 2, static_cast<std::uint16_t>(value >> 16));
}

// The array type takes only four-letter literals, five characters with the terminator, which is
// not copied.
void store_tag(unsigned char* at, const char (&tag)[5]) {
    std::memcpy(at, tag, 4);
}

} // namespace

// The RIFF size counts what follows its own field: the 44 header bytes less the first 8, plus the
// data, hence 36. The sum is 32 bits wide, so data_size must be at most 0xFFFFFFFF - 36 or it
// wraps. With one channel a frame is a single sample: 48000 Hz at 16 bits gives a block of 2 and
// 96000 bytes per second.
void pcm_header(std::uint32_t rate, unsigned bits, std::uint32_t data_size, unsigned char* header) {
    const unsigned frame_bytes = bits / 8;
    store_tag(header, "RIFF");
    store_le32(header + 4, data_size + 36u);
    store_tag(header + 8, "WAVE");
    store_tag(header + 12, "fmt ");
    store_le32(header + 16, 16);                                      // format chunk size
    store_le16(header + 20, 1);                                       // PCM
    store_le16(header + 22, 1);                                       // one channel
    store_le32(header + 24, rate);                                    // frames per second
    store_le32(header + 28, rate * frame_bytes);                      // bytes per second
    store_le16(header + 32, static_cast<std::uint16_t>(frame_bytes)); // block align
    store_le16(header + 34, static_cast<std::uint16_t>(bits));        // bits per sample
    store_tag(header + 36, "data");
    store_le32(header + 40, data_size);
}

// Each tape byte becomes eight one-byte samples. The product and the 36 added to it are 32 bits
// wide, so n may be at most 536870907; beyond that the sizes wrap.
void image_header(std::uint32_t n, unsigned char* header) {
    pcm_header(4800, 8, n * 8u, header);
}

bool write_header(std::uint32_t n, std::FILE* out) {
    // The header is built in the shared array itself, so each call overwrites the sizes the last
    // one left there.
    image_header(n, sample_riff);
    return std::fwrite(sample_riff, 1, header_size, out) == header_size;
}

// Samples must have room for 8 * count bytes. Seven bytes take one turn of four here and three of
// the loop below; a count of 0 writes nothing.
void expand_samples(const unsigned char* bytes, std::size_t count, unsigned char* samples) {
    // Four bytes a turn: the loop is then long enough that where it lands in
    // memory does not change its speed.
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, samples += 32) {
        std::memcpy(samples, patterns[bytes[i]].data(), 8);
        std::memcpy(samples + 8, patterns[bytes[i + 1]].data(), 8);
        std::memcpy(samples + 16, patterns[bytes[i + 2]].data(), 8);
        std::memcpy(samples + 24, patterns[bytes[i + 3]].data(), 8);
    }
    for (; i < count; ++i, samples += 8) {
        std::memcpy(samples, patterns[bytes[i]].data(), 8);
    }
}

// Works through the bytes in runs: 20000 of them go out as 8192, 8192 and 3616, or 65536, 65536
// and 28928 samples. After a false return, earlier runs may already have been written, so the
// output is then incomplete.
bool write_samples(const unsigned char* bytes, std::size_t count, std::FILE* out) {
    alignas(64) unsigned char samples[run_bytes * 8];
    while (count > 0) {
        const std::size_t run = count < run_bytes ? count : run_bytes;
        expand_samples(bytes, run, samples);
        const std::size_t size = run * 8;
        if (std::fwrite(samples, 1, size, out) != size) {
            return false;
        }
        bytes += run;
        count -= run;
    }
    return true;
}

// Reading WAV files.

namespace {

std::uint32_t load_le16(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8;
}

// load_le16 returns 32 bits, so the upper half can be shifted by 16 without losing anything.
std::uint32_t load_le32(const unsigned char* at) {
    return load_le16(at) | load_le16(at + 2) << 16;
}

// Compares exactly four bytes, with no terminator expected in the file, so the caller must have
// four readable at that place.
bool is(const unsigned char* at, const char* id) {
    return std::memcmp(at, id, 4) == 0;
}

// What the first bytes of a file that is not a RIFF/WAVE file say it is.
wav_error sniff(const unsigned char* head, std::size_t size) {
    if (size >= 4 && is(head, "fLaC")) {
        return wav_error::flac;
    }
    if (size >= 4 && is(head, "OggS")) {
        return wav_error::ogg;
    }
    // Either an ID3 tag at the front, or a bare frame, which begins with eleven set bits: 0xFF
    // 0xFB passes because 0xFB & 0xE0 is 0xE0.
    if ((size >= 3 && std::memcmp(head, "ID3", 3) == 0) ||
        (size >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0)) {
        return wav_error::mp3;
    }
    if (size >= 8 && is(head + 4, "ftyp")) {
        return wav_error::mp4;
    }
    if (size >= 12 && is(head, "FORM") && (is(head + 8, "AIFF") || is(head + 8, "AIFC"))) {
        return wav_error::aiff;
    }
    // The start of a RIFF/WAVE header that stops short.
    static const char* const starts[] = {"RIFF", "RF64", "BW64"};
    // Compares only the bytes that are there: "RIFF" and two bytes of its size count as truncated,
    // and with ten bytes the last two must be "WA". A size of 0 would match as well, so
    // end_of_input deals with an empty file before calling this.
    if (size < 12) {
        for (const char* start : starts) {
            if (std::memcmp(head, start, size < 4 ? size : 4) == 0 &&
                (size <= 8 || std::memcmp(head + 8, "WAVE", size - 8) == 0)) {
                return wav_error::truncated;
            }
        }
    }
    return wav_error::not_wav;
}

// The rest of the GUID of a WAVE_FORMAT_EXTENSIBLE subformat, after the
// two bytes of its format tag.
const unsigned char guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

constexpr std::uint32_t tag_pcm = 1;
constexpr std::uint32_t tag_float = 3;
constexpr std::uint32_t tag_extensible = 0xFFFE;
constexpr std::size_t format_bytes_read = 40; // the extensible form's size
constexpr std::uint32_t ds64_bytes_read = 16; // the RIFF and data sizes

} // namespace

const char* wav_error_text(wav_error error) {
    switch (error) {
    case wav_error::none:
        return "no error";
    case wav_error::not_wav:
        return "not a WAV file";
    case wav_error::truncated:
        return "the file ends before its samples start";
    case wav_error::no_format:
        return "not a WAV file: its samples come before their format";
    case wav_error::bad_format:
        return "not a WAV file: its format chunk does not add up";
    case wav_error::encoding:
        return "a compressed WAV encoding; only PCM and float samples are read";
    case wav_error::sample_bits:
        return "an unsupported sample size; 8, 16, 24 and 32-bit PCM and 32 and 64-bit float are "
               "read";
    case wav_error::channels:
        return "more than 8 channels";
    case wav_error::no_channels:
        return "not a WAV file: its format has no channels";
    case wav_error::two_formats:
        return "not a WAV file: it has two format chunks";
    case wav_error::rate:
        return "a sample rate outside 4800 to 384000 Hz";
    case wav_error::flac:
        return "a FLAC file, not WAV";
    case wav_error::mp3:
        return "an MP3 file, not WAV";
    case wav_error::ogg:
        return "an Ogg file, not WAV";
    case wav_error::mp4:
        return "an MP4 or M4A file, not WAV";
    case wav_error::aiff:
        return "an AIFF file, not WAV";
    }
    return "not a WAV file";
}

// These are the values image_header writes, so a file made by write_header meets this test.
bool image_format(const wav_format& format) {
    return format.rate == 4800 && format.channels == 1 &&
           format.type == wav_sample_type::unsigned8 && format.bits == 8;
}

// Picks out the errors by which sniff names another kind of audio file; not_wav and truncated are
// not among them.
bool wav_error_is_container(wav_error error) {
    return error == wav_error::flac || error == wav_error::mp3 || error == wav_error::ogg ||
           error == wav_error::mp4 || error == wav_error::aiff;
}

// The parsers return straight after calling this, so that no later line of theirs puts another
// stage in place of failed.
void wav_reader::fail(wav_error error) {
    stage_ = stage::failed;
    error_ = error;
}

void wav_reader::parse_riff() {
    const bool riff = is(field_, "RIFF") || is(field_, "RF64") || is(field_, "BW64");
    // Needs all twelve bytes of the field: the id, the size and the form type. When they don't
    // match, the same bytes tell sniff what to report.
    if (!riff || !is(field_ + 8, "WAVE")) {
        fail(sniff(field_, field_size_));
        return;
    }
    // The RIFF size is not checked: streaming writers leave it 0 or
    // 0xFFFFFFFF, and RF64 keeps the real one elsewhere.
    rf64_ = !is(field_, "RIFF");
    stage_ = stage::chunk_header;
    field_size_ = 0;
    field_needed_ = 8;
}

void wav_reader::parse_chunk_header() {
    const std::uint32_t size = load_le32(field_ + 4);
    // Only the count is reset. The eight bytes stay in field_, and the id is still compared below.
    field_size_ = 0;
    if (is(field_, "fmt ")) {
        if (have_format_) {
            fail(wav_error::two_formats);
            return;
        }
        if (size < 16) {
            fail(wav_error::bad_format);
            return;
        }
        // Gathers at most 40 bytes and leaves the rest to the skip stage: a chunk of 18 is
        // gathered whole, one of 50 leaves 10. Chunks are padded to an even length, so an odd size
        // adds one byte to skip.
        field_needed_ = size < format_bytes_read ? size : format_bytes_read;
        chunk_left_ = size - field_needed_ + (size & 1u);
        stage_ = stage::format_chunk;
    } else if (is(field_, "data")) {
        if (!have_format_) {
            fail(wav_error::no_format);
            return;
        }
        data_left_ = size;
        // A 32-bit size of all ones in an RF64 file refers to the ds64 chunk, which must have come
        // earlier for its size to be known here.
        if (rf64_ && size == 0xFFFFFFFFu && ds64_data_size_ > 0) {
            data_left_ = ds64_data_size_;
        }
        // Streaming writers leave either value when they don't know the length, so the samples
        // then run to the end of the input and no length is expected.
        data_to_end_ = data_left_ == 0 || data_left_ == 0xFFFFFFFFu;
        data_expected_ = data_to_end_ ? 0 : data_left_;
        stage_ = stage::data;
    } else if (rf64_ && is(field_, "ds64") && size >= ds64_bytes_read) {
        field_needed_ = ds64_bytes_read;
        chunk_left_ = size - ds64_bytes_read + (size & 1u);
        stage_ = stage::ds64_chunk;
    } else {
        // Widened before the pad byte is added: 0xFFFFFFFF + 1 in 32 bits would be 0, and nothing
        // would be skipped.
        chunk_left_ = static_cast<std::uint64_t>(size) + (size & 1u);
        stage_ = stage::skip;
    }
}

void wav_reader::parse_format() {
    std::uint32_t tag = load_le16(field_);
    const std::uint32_t channels = load_le16(field_ + 2);
    const std::uint32_t rate = load_le32(field_ + 4);
    const std::uint32_t block = load_le16(field_ + 12);
    std::uint32_t bits = load_le16(field_ + 14);
    if (tag == tag_extensible) {
        // field_needed_ still holds the number of bytes gathered for this chunk, so this makes
        // sure the extension is there before it is read. A whole extension with another GUID is a
        // different encoding rather than a malformed chunk.
        if (field_needed_ < format_bytes_read || load_le16(field_ + 16) < 22 ||
            std::memcmp(field_ + 26, guid_tail, sizeof guid_tail) != 0) {
            fail(field_needed_ < format_bytes_read ? wav_error::bad_format : wav_error::encoding);
            return;
        }
        tag = load_le16(field_ + 24);
        const std::uint32_t valid = load_le16(field_ + 18);
        // Valid bits may be fewer than the container's. With 24 valid in a 32-bit container, bits
        // becomes 24 while the width, taken from the block size, stays 4. A zero or a number too
        // large is ignored.
        if (valid != 0 && valid <= bits) {
            bits = valid;
        }
    }
    if (tag != tag_pcm && tag != tag_float) {
        fail(wav_error::encoding);
        return;
    }
    if (channels == 0) {
        fail(wav_error::no_channels);
        return;
    }
    if (channels > max_wav_channels) {
        fail(wav_error::channels);
        return;
    }
    if (rate < min_wav_rate || rate > max_wav_rate) {
        fail(wav_error::rate);
        return;
    }
    if (block == 0 || block % channels != 0) {
        fail(wav_error::bad_format);
        return;
    }
    const std::uint32_t width = block / channels; // bytes per sample
    // The bits must fit in the bytes the block gives each sample: a block of 6 for 2 channels is 3
    // bytes, so up to 24 bits.
    if (bits == 0 || bits > 8 * width) {
        fail(wav_error::bad_format);
        return;
    }
    wav_sample_type type;
    // Float needs its exact size, whereas PCM is chosen by width alone, so 20 bits held in 3 bytes
    // are read as signed24 and bits keeps the 20.
    if (tag == tag_float && width == 4 && bits == 32) {
        type = wav_sample_type::float32;
    } else if (tag == tag_float && width == 8 && bits == 64) {
        type = wav_sample_type::float64;
    } else if (tag == tag_pcm && width == 1) {
        type = wav_sample_type::unsigned8;
    } else if (tag == tag_pcm && width == 2) {
        type = wav_sample_type::signed16;
    } else if (tag == tag_pcm && width == 3) {
        type = wav_sample_type::signed24;
    } else if (tag == tag_pcm && width == 4) {
        type = wav_sample_type::signed32;
    } else {
        fail(wav_error::sample_bits);
        return;
    }
    format_.rate = rate;
    format_.channels = channels;
    format_.type = type;
    format_.bits = bits;
    format_.block_size = block;
    have_format_ = true;
    // chunk_left_ was set with the chunk header. Even when it is 0 the skip stage is passed
    // through, as that is what readies the next chunk header.
    stage_ = stage::skip;
}

// The sizes of an RF64 file: the RIFF size, then the data chunk's size, each
// 64 bits.
void wav_reader::parse_ds64() {
    // The first eight bytes, the RIFF size, are passed over. The upper half is widened before the
    // shift, as a 32-bit value can't be shifted by 32.
    ds64_data_size_ = load_le32(field_ + 8) | static_cast<std::uint64_t>(load_le32(field_ + 12))
                                                  << 32;
    stage_ = stage::skip;
}

// Moves data and size past what it takes and returns the frames written, at most capacity. If size
// is not 0 on return, either the frames are full and the caller should call again with the rest,
// or the stage is done or failed and no more will be taken.
std::size_t wav_reader::read(const unsigned char*& data, std::size_t& size, float* frames,
                             std::size_t capacity) {
    std::size_t written = 0;
    while (size > 0) {
        switch (stage_) {
        case stage::riff:
        case stage::chunk_header:
        case stage::format_chunk:
        case stage::ds64_chunk: {
            std::size_t take = field_needed_ - field_size_;
            take = take < size ? take : size;
            std::memcpy(field_ + field_size_, data, take);
            field_size_ += take;
            data += take;
            size -= take;
            // A field split over several calls waits in field_ until its last byte comes; only
            // then is it parsed.
            if (field_size_ == field_needed_) {
                if (stage_ == stage::riff) {
                    parse_riff();
                } else if (stage_ == stage::chunk_header) {
                    parse_chunk_header();
                } else if (stage_ == stage::ds64_chunk) {
                    parse_ds64();
                } else {
                    parse_format();
                }
            }
            break;
        }
        case stage::skip: {
            const std::size_t take =
                chunk_left_ < size ? static_cast<std::size_t>(chunk_left_) : size;
            data += take;
            size -= take;
            chunk_left_ -= take;
            // Also reached with nothing to skip: no byte is taken, and the loop goes round again
            // to read the same byte as the start of a chunk header.
            if (chunk_left_ == 0) {
                stage_ = stage::chunk_header;
                field_size_ = 0;
                field_needed_ = 8;
            }
            break;
        }
        case stage::data: {
            const std::size_t block = format_.block_size;
            std::size_t avail = size;
            // Keeps bytes that follow the data chunk, such as a later chunk, from being read as
            // samples.
            if (!data_to_end_ && data_left_ < avail) {
                avail = static_cast<std::size_t>(data_left_);
            }
            std::size_t used = 0;
            // The last piece ended inside a frame. That frame has to be completed and converted
            // first, or the frames would come out of order and every later one would start at the
            // wrong byte.
            if (partial_size_ > 0) {
                if (written == capacity) {
                    return written;
                }
                std::size_t take = block - partial_size_;
                take = take < avail ? take : avail;
                std::memcpy(partial_ + partial_size_, data, take);
                partial_size_ += take;
                used = take;
                if (partial_size_ == block) {
                    convert(partial_, 1, frames + written * format_.channels);
                    ++written;
                    partial_size_ = 0;
                }
            }
            if (partial_size_ == 0) {
                // Converts straight from the input as many whole frames as both the input and the
                // room left allow.
                std::size_t whole = (avail - used) / block;
                whole = whole < capacity - written ? whole : capacity - written;
                convert(data + used, whole, frames + written * format_.channels);
                written += whole;
                used += whole * block;
                const std::size_t rest = avail - used;
                // Less than a frame is kept for the next call. With blocks of 4, room for 2 and 11
                // bytes, 8 are converted and 3 kept; with 15 bytes, 7 remain, which is more than a
                // frame, so they stay in the caller's input.
                if (rest < block) {
                    std::memcpy(partial_, data + used, rest);
                    partial_size_ = rest;
                    used += rest;
                }
            }
            data += used;
            size -= used;
            if (!data_to_end_) {
                data_left_ -= used;
                if (data_left_ == 0) {
                    stage_ = stage::done;
                }
            }
            if (written == capacity && size > 0) {
                frames_read_ += written;
                return written;
            }
            break;
        }
        case stage::done:
        case stage::failed:
            frames_read_ += written;
            return written;
        }
    }
    frames_read_ += written;
    return written;
}

// To be called once all input has been given to read. Input that stops before the data chunk is an
// error, while input that stops within it still counts as done, with the frames already read
// standing.
void wav_reader::end_of_input() {
    switch (stage_) {
    case stage::riff:
        fail(field_size_ == 0 ? wav_error::not_wav : sniff(field_, field_size_));
        break;
    case stage::chunk_header:
    case stage::format_chunk:
    case stage::ds64_chunk:
    case stage::skip:
        fail(wav_error::truncated);
        break;
    case stage::data:
        // Only a stated length can fall short; data that runs to the end of the input has none to
        // compare with. The bytes of an unfinished last frame are dropped.
        cut_short_ = !data_to_end_ && data_left_ > 0;
        stage_ = stage::done;
        partial_size_ = 0;
        break;
    case stage::done:
    case stage::failed:
        break;
    }
}
