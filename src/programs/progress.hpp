// SPDX-License-Identifier: MIT
// The progress line of a tape image being played: the time played and the
// whole time, a bar, and the tape image's name, as in
//   "1:05 / 4:10 [######------------------] game.bin"
// Past an hour, both times show hours (h:mm:ss).
#ifndef BITPULSE_PROGRESS_HPP
#define BITPULSE_PROGRESS_HPP

#include <cstdint>
#include <string>

// The line for done of total frames at frame_rate frames per second, for the
// tape image at path (only its last component is shown, cut to 40
// characters).
std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint32_t frame_rate,
                          const std::string& path);

#endif
