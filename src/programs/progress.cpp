// SPDX-License-Identifier: MIT
#include "programs/progress.hpp"

namespace {

constexpr std::size_t bar_width = 24;
constexpr std::size_t longest_name = 40; // characters

std::string two_digits(std::uint64_t value) {
    return std::string(1, static_cast<char>('0' + value / 10)) +
           static_cast<char>('0' + value % 10);
}

std::string clock_text(std::uint64_t seconds, bool hours) {
    if (hours) {
        return std::to_string(seconds / 3600) + ":" + two_digits(seconds / 60 % 60) + ":" +
               two_digits(seconds % 60);
    }
    return std::to_string(seconds / 60) + ":" + two_digits(seconds % 60);
}

bool starts_character(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

// The last component of path, at most longest_name characters of UTF-8.
std::string shown_name(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::size_t characters = 0;
    std::size_t cut = name.size(); // where the last character that fits ends
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (starts_character(name[i]) && ++characters == longest_name) {
            cut = i;
        }
        if (characters > longest_name) {
            return name.substr(0, cut) + "\xE2\x80\xA6"; // an ellipsis in place of the rest
        }
    }
    return name;
}

} // namespace

std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint32_t frame_rate,
                          const std::string& path) {
    if (done > total) {
        done = total;
    }
    // Rounded to the nearest second, so that both read the same at the end.
    const std::uint64_t done_seconds = (done + frame_rate / 2) / frame_rate;
    const std::uint64_t total_seconds = (total + frame_rate / 2) / frame_rate;
    const bool hours = total_seconds >= 3600;
    const std::size_t filled =
        total == 0 ? bar_width : static_cast<std::size_t>(done * bar_width / total);
    return clock_text(done_seconds, hours) + " / " + clock_text(total_seconds, hours) + " [" +
           std::string(filled, '#') + std::string(bar_width - filled, '-') + "] " +
           shown_name(path);
}
