// SPDX-License-Identifier: MIT
#include "media_rate.hpp"

#include <cstring>
#include <initializer_list>

namespace {

bool is(const unsigned char* data, const char* text) {
    return std::memcmp(data, text, std::strlen(text)) == 0;
}

std::uint32_t be16(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}

std::uint32_t be32(const unsigned char* p) {
    return be16(p) << 16 | be16(p + 2);
}

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
           static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

// FLAC's STREAMINFO: the rate is 20 bits from its eleventh byte.
std::uint32_t streaminfo_rate(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[10]) << 12 | static_cast<std::uint32_t>(p[11]) << 4 |
           static_cast<std::uint32_t>(p[12]) >> 4;
}

// An MPEG audio frame header (MP3, or ADTS AAC) at p: its rate, or 0.
std::uint32_t mpeg_rate(const unsigned char* p) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) {
        return 0;
    }
    const unsigned layer = (p[1] >> 1) & 3;
    if ((p[1] & 0xF6) == 0xF0) { // ADTS: a 12-bit sync, layer 0
        static const std::uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                              22050, 16000, 12000, 11025, 8000,  7350};
        const unsigned index = (p[2] >> 2) & 15;
        return index < sizeof rates / sizeof rates[0] ? rates[index] : 0;
    }
    const unsigned version = (p[1] >> 3) & 3; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const unsigned bitrate = p[2] >> 4;
    const unsigned index = (p[2] >> 2) & 3;
    if (version == 1 || layer == 0 || bitrate == 15 || index == 3) {
        return 0;
    }
    static const std::uint32_t mpeg1[] = {44100, 48000, 32000};
    return mpeg1[index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
}

// An 80-bit IEEE extended number (AIFF's rate), as a whole number.
std::uint32_t extended(const unsigned char* p) {
    const int exponent = static_cast<int>(be16(p) & 0x7FFF) - 16383 - 31;
    const std::uint32_t mantissa = be32(p + 2); // the top 32 of the 64 bits
    if (exponent > 0 || exponent < -31) {
        return 0;
    }
    return mantissa >> -exponent;
}

} // namespace

bool looks_like_recording(const unsigned char* data, std::size_t size) {
    if (size >= 4 && (is(data, "fLaC") || is(data, "OggS"))) {
        return true;
    }
    // ID3v2: a major version below 0xFF, and its size in 7-bit bytes.
    if (size >= 10 && is(data, "ID3") && data[3] != 0xFF &&
        ((data[6] | data[7] | data[8] | data[9]) & 0x80) == 0) {
        return true;
    }
    if (size >= 3 && mpeg_rate(data) != 0) {
        return true;
    }
    if (size >= 12 && (is(data, "RIFF") || is(data, "RF64")) && is(data + 8, "WAVE")) {
        for (std::size_t at = 12; at + 16 <= size;) {
            if (is(data + at, "fmt ")) {
                const std::uint32_t channels = le32(data + at + 8) >> 16;
                return channels > 0 && le32(data + at + 12) > 0;
            }
            const std::uint64_t chunk = le32(data + at + 4);
            if (chunk >= size) {
                break;
            }
            at += static_cast<std::size_t>(8 + chunk + (chunk & 1));
        }
    }
    return false;
}

rate_probe::answer rate_probe::found(std::uint32_t rate) {
    rate_ = rate;
    return rate > 0 ? answer::rate : answer::unknown;
}

rate_probe::answer rate_probe::want(stage next, std::uint64_t offset) {
    if (offset >= file_size_) {
        return answer::unknown;
    }
    stage_ = next;
    wanted_ = offset;
    return answer::more;
}

rate_probe::answer rate_probe::look(const unsigned char* data, std::size_t size) {
    if (++looks_ > max_looks) {
        return answer::unknown;
    }
    if (stage_ == stage::after_tag) {
        return look_audio(data, size);
    }
    if (stage_ == stage::mp4_box) {
        return look_mp4(data, size);
    }
    if (size >= 10 && is(data, "ID3")) {
        // An ID3v2 tag: a 10-byte header, then as many bytes as its size
        // says (28 bits, 7 in each byte), then a footer if the flags say so.
        std::uint64_t tag = 0;
        for (int i = 6; i < 10; ++i) {
            tag = tag << 7 | (data[i] & 0x7F);
        }
        return want(stage::after_tag, 10 + tag + ((data[5] & 0x10) ? 10 : 0));
    }
    if (size >= 12 && (is(data, "RIFF") || is(data, "RF64")) && is(data + 8, "WAVE")) {
        for (std::size_t at = 12; at + 24 <= size;) {
            if (is(data + at, "fmt ")) {
                return found(le32(data + at + 12));
            }
            const std::uint64_t chunk = le32(data + at + 4);
            if (chunk >= size) {
                break;
            }
            at += static_cast<std::size_t>(8 + chunk + (chunk & 1));
        }
        return answer::unknown;
    }
    if (size >= 12 && is(data, "FORM") && (is(data + 8, "AIFF") || is(data + 8, "AIFC"))) {
        for (std::size_t at = 12; at + 26 <= size;) {
            if (is(data + at, "COMM")) {
                return found(extended(data + at + 16));
            }
            const std::uint64_t chunk = be32(data + at + 4);
            if (chunk >= size) {
                break;
            }
            at += static_cast<std::size_t>(8 + chunk + (chunk & 1));
        }
        return answer::unknown;
    }
    if (size >= 8 && is(data + 4, "ftyp")) {
        stage_ = stage::mp4_box;
        return look_mp4(data, size);
    }
    if (size >= 4 && is(data, "\x1A\x45\xDF\xA3")) {
        // WebM or Matroska: Opus is decoded at 48 kHz; others state their
        // rate in a SamplingFrequency element (0xB5), a float.
        for (std::size_t at = 0; at + 6 <= size; ++at) {
            if (is(data + at, "A_OPUS")) {
                return found(48000);
            }
        }
        for (std::size_t at = 0; at + 10 <= size; ++at) {
            if (data[at] == 0xB5 && data[at + 1] == 0x84) {
                const std::uint32_t bits = be32(data + at + 2);
                float value = 0;
                std::memcpy(&value, &bits, sizeof value);
                return found(value >= 1 && value < 1e7f ? static_cast<std::uint32_t>(value) : 0);
            }
            if (data[at] == 0xB5 && data[at + 1] == 0x88) {
                const std::uint64_t bits =
                    static_cast<std::uint64_t>(be32(data + at + 2)) << 32 | be32(data + at + 6);
                double value = 0;
                std::memcpy(&value, &bits, sizeof value);
                return found(value >= 1 && value < 1e7 ? static_cast<std::uint32_t>(value) : 0);
            }
        }
        return answer::unknown;
    }
    if (size >= 28 && is(data, "OggS")) {
        // The first packet of the first page names the codec.
        const std::size_t packet = 27 + static_cast<std::size_t>(data[26]);
        if (packet + 30 > size) {
            return answer::unknown;
        }
        const unsigned char* p = data + packet;
        if (is(p, "\x01vorbis")) {
            return found(le32(p + 12));
        }
        if (is(p, "OpusHead")) {
            return found(48000);
        }
        if (is(p, "\177FLAC")) {
            return found(streaminfo_rate(p + 17));
        }
        return answer::unknown;
    }
    return look_audio(data, size);
}

// FLAC, MP3 or ADTS AAC, at the start of the file or behind a tag.
rate_probe::answer rate_probe::look_audio(const unsigned char* data, std::size_t size) {
    if (size >= 30 && is(data, "fLaC")) {
        return found(streaminfo_rate(data + 8));
    }
    // A tag may be followed by padding: the first frame header in the
    // first few kilobytes.
    for (std::size_t at = 0; at + 4 <= size && at < 4096; ++at) {
        if (const std::uint32_t rate = mpeg_rate(data + at)) {
            return found(rate);
        }
    }
    return answer::unknown;
}

// MP4 boxes, from wanted(): into those that hold the tracks, over the others,
// to the first audio sample description.
rate_probe::answer rate_probe::look_mp4(const unsigned char* data, std::size_t size) {
    std::size_t at = 0;
    while (true) {
        if (at + 16 > size) {
            return at == 0 ? answer::unknown : want(stage::mp4_box, wanted_ + at);
        }
        std::uint64_t box = be32(data + at);
        std::size_t header = 8;
        if (box == 1) {
            box = static_cast<std::uint64_t>(be32(data + at + 8)) << 32 | be32(data + at + 12);
            header = 16;
        } else if (box == 0) {
            box = file_size_ - (wanted_ + at);
        }
        if (box < header) {
            return answer::unknown;
        }
        const unsigned char* type = data + at + 4;
        if (is(type, "moov") || is(type, "trak") || is(type, "mdia") || is(type, "minf") ||
            is(type, "stbl")) {
            at += header;
            continue;
        }
        if (is(type, "stsd")) {
            // Version and flags, the number of entries, then the first entry:
            // its size and format, and for audio, the rate (16.16) at 32.
            const std::size_t entry = at + header + 8;
            if (entry + 36 > size) {
                return at == 0 ? answer::unknown : want(stage::mp4_box, wanted_ + at);
            }
            const unsigned char* format = data + entry + 4;
            if (is(format, "Opus")) {
                return found(48000);
            }
            for (const char* audio : {"mp4a", "alac", "fLaC", "ac-3", "ec-3", "lpcm", "sowt",
                                      "twos", "ipcm", "fpcm", ".mp3"}) {
                if (is(format, audio)) {
                    return found(be16(data + entry + 32));
                }
            }
        }
        if (box > size - at) {
            return want(stage::mp4_box, wanted_ + at + box);
        }
        at += static_cast<std::size_t>(box);
    }
}
