// SPDX-License-Identifier: MIT
// The sample rate an audio file's samples are stored at, from its headers,
// so that the page can have the browser decode it at that rate and nothing
// is resampled on the way to the decoder. It reads FLAC, Ogg (Vorbis, Opus,
// FLAC), MP3 and ADTS AAC (behind an ID3v2 tag or not), MP4/M4A, WebM and
// Matroska, AIFF and WAV.
//
// The file is looked at a window at a time: the probe is given the bytes
// from one offset and either finds the rate, gives up, or asks for the
// bytes from another offset (the next box of an MP4 file, the audio behind
// a tag). It holds no I/O and no memory of its own beyond the probe.
#ifndef BITPULSE_MEDIA_RATE_HPP
#define BITPULSE_MEDIA_RATE_HPP

#include <cstddef>
#include <cstdint>

class rate_probe {
  public:
    enum class answer { rate, unknown, more };

    explicit rate_probe(std::uint64_t file_size) : file_size_(file_size) {}

    // Looks at size bytes at data, which are the file's bytes from offset
    // wanted() (0 at first). rate: rate() holds the rate; unknown: the file
    // does not say, or is not one of those read; more: call again with the
    // bytes from wanted().
    answer look(const unsigned char* data, std::size_t size);

    std::uint32_t rate() const {
        return rate_;
    }
    std::uint64_t wanted() const {
        return wanted_;
    }

    // The most windows looked at before giving up.
    static constexpr unsigned max_looks = 64;

  private:
    enum class stage { start, after_tag, mp4_box };
    answer found(std::uint32_t rate);
    answer want(stage next, std::uint64_t offset);
    answer look_audio(const unsigned char* data, std::size_t size);
    answer look_mp4(const unsigned char* data, std::size_t size);

    std::uint64_t file_size_;
    std::uint64_t wanted_ = 0;
    std::uint32_t rate_ = 0;
    stage stage_ = stage::start;
    unsigned looks_ = 0;
};

// Whether a file that starts with size bytes at data is a recording, not a
// tape image: a RIFF/WAVE file with a format for its samples, FLAC, Ogg, an
// ID3v2 tag, or an MPEG audio frame header.
bool looks_like_recording(const unsigned char* data, std::size_t size);

#endif
