// SPDX-License-Identifier: MIT
// The WAV reader's samples as floats. The loops are apart from the rest of
// the format, in a file the compiler vectorizes (wav_image.cpp is built
// without, for the sake of its expansion): a recording's samples all pass
// through here.
#include "signal/wav_image.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace {

std::uint32_t load_le16(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8;
}

std::uint32_t load_le32(const unsigned char* at) {
    return load_le16(at) | load_le16(at + 2) << 16;
}

// A float sample as sound: NaN when it is not a number, infinite, or beyond
// what any recorder gives.
float sound(float value) {
    return std::fabs(value) <= max_float_sample ? value : std::numeric_limits<float>::quiet_NaN();
}

} // namespace

std::size_t wav_reader::convert(const unsigned char* bytes, std::size_t frame_count,
                                float* frames) const {
    const std::size_t count = frame_count * format_.channels;
    switch (format_.type) {
    case wav_sample_type::unsigned8:
        for (std::size_t i = 0; i < count; ++i) {
            frames[i] = (static_cast<float>(bytes[i]) - 128.0f) * (1.0f / 128);
        }
        break;
    case wav_sample_type::signed16:
        for (std::size_t i = 0; i < count; ++i, bytes += 2) {
            const auto value = static_cast<std::int16_t>(load_le16(bytes));
            frames[i] = static_cast<float>(value) * (1.0f / 32768);
        }
        break;
    case wav_sample_type::signed24:
        for (std::size_t i = 0; i < count; ++i, bytes += 3) {
            const std::uint32_t raw = load_le16(bytes) | static_cast<std::uint32_t>(bytes[2]) << 16;
            const auto value = static_cast<std::int32_t>(raw << 8) / 256;
            frames[i] = static_cast<float>(value) * (1.0f / 8388608);
        }
        break;
    case wav_sample_type::signed32:
        for (std::size_t i = 0; i < count; ++i, bytes += 4) {
            const auto value = static_cast<std::int32_t>(load_le32(bytes));
            frames[i] = static_cast<float>(static_cast<double>(value) * (1.0 / 2147483648.0));
        }
        break;
    case wav_sample_type::float32:
        for (std::size_t i = 0; i < count; ++i, bytes += 4) {
            const std::uint32_t raw = load_le32(bytes);
            float value;
            std::memcpy(&value, &raw, sizeof value);
            frames[i] = sound(value);
        }
        break;
    case wav_sample_type::float64:
        for (std::size_t i = 0; i < count; ++i, bytes += 8) {
            const std::uint64_t raw =
                load_le32(bytes) | static_cast<std::uint64_t>(load_le32(bytes + 4)) << 32;
            double value;
            std::memcpy(&value, &raw, sizeof value);
            frames[i] = std::fabs(value) <= max_float_sample
                            ? static_cast<float>(value)
                            : std::numeric_limits<float>::quiet_NaN();
        }
        break;
    }
    return frame_count;
}
