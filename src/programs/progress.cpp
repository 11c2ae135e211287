// SPDX-License-Identifier: MIT
#include "programs/progress.hpp"

namespace {

constexpr std::size_t bar_width = 24;        // cells, when there is room
constexpr std::size_t shortest_bar = 5;      // cells, before the bar goes
constexpr std::size_t longest_name = 40;     // columns
constexpr std::size_t shortest_name = 8;     // columns, before the name goes
const char* const ellipsis = "\xE2\x80\xA6"; // in place of the rest of a name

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

// The code point of the UTF-8 sequence at text[i], and its length in bytes
// (a byte that starts no valid sequence counts as one character of its own).
char32_t code_point(const std::string& text, std::size_t i, std::size_t& length) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) {
        length = 1;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if (starts_character(text[i + k])) {
            length = 1;
        }
    }
    if (length == 1) {
        return lead;
    }
    char32_t value = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        value = value << 6 | (byte(i + k) & 0x3F);
    }
    return value;
}

// Two columns for the wide characters of East Asian scripts and emoji, as
// terminals draw them; one for the rest.
std::size_t columns_of(char32_t c) {
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
                      (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                      (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                      (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

// name in at most room columns: whole if it fits, else its start and an
// ellipsis, cut between characters.
std::string cut_name(const std::string& name, std::size_t room) {
    if (text_columns(name) <= room) {
        return name;
    }
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < name.size()) {
        std::size_t length = 0;
        const std::size_t columns = columns_of(code_point(name, i, length));
        if (used + columns > room - 1) {
            break;
        }
        used += columns;
        i += length;
    }
    return name.substr(0, i) + ellipsis;
}

} // namespace

std::size_t text_columns(const std::string& text) {
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        columns += columns_of(code_point(text, i, length));
        i += length;
    }
    return columns;
}

std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint32_t frame_rate,
                          const std::string& path, std::size_t columns) {
    if (done > total) {
        done = total;
    }
    // Rounded to the nearest second, so that both read the same at the end.
    const std::uint64_t done_seconds = (done + frame_rate / 2) / frame_rate;
    const std::uint64_t total_seconds = (total + frame_rate / 2) / frame_rate;
    const bool hours = total_seconds >= 3600;
    const std::string times =
        clock_text(done_seconds, hours) + " / " + clock_text(total_seconds, hours);

    const std::size_t slash = path.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t room = columns > 0 ? columns - 1 : 0;
    // The times, " [", the bar, "]", and " " before the name.
    const std::size_t fixed = times.size() + 3;
    const std::size_t name_columns = text_columns(name);
    const std::size_t fullest_name = name_columns < longest_name ? name_columns : longest_name;
    const std::size_t least_name = name_columns < shortest_name ? name_columns : shortest_name;

    std::size_t bar = 0;
    std::size_t name_room = 0;
    if (fixed + bar_width + 1 + least_name <= room) {
        bar = bar_width;
        name_room = room - fixed - bar_width - 1;
    } else if (fixed + shortest_bar + 1 + least_name <= room) {
        bar = room - fixed - 1 - least_name;
        name_room = least_name;
    } else if (fixed + shortest_bar <= room) {
        bar = room - fixed < bar_width ? room - fixed : bar_width;
    }
    if (name_room > fullest_name) {
        name_room = fullest_name;
    }

    if (times.size() > room) {
        return ""; // a terminal too narrow for anything
    }
    std::string line = times;
    if (bar > 0) {
        const std::size_t filled = total == 0 ? bar : static_cast<std::size_t>(done * bar / total);
        line += " [" + std::string(filled, '#') + std::string(bar - filled, '-') + "]";
    }
    if (name_room > 0) {
        line += " " + cut_name(name, name_room);
    }
    return line;
}
