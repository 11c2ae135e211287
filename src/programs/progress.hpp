// SPDX-License-Identifier: MIT
// The progress line of a tape image being played: the time played and the
// whole time, a bar, and the tape image's name, as in
//   "1:05 / 4:10 [######------------------] game.bin"
// Past an hour, both times show hours (h:mm:ss).
#ifndef BITPULSE_PROGRESS_HPP
#define BITPULSE_PROGRESS_HPP

#include <cstddef>
#include <cstdint>
#include <string>

// The line for done of total frames at frame_rate frames per second, for the
// tape image at path (only its last component is shown, cut to 40 columns),
// made to fit a terminal of columns columns: it takes at most columns - 1 of
// them, the last being where a terminal would wrap. Where the whole line
// does not fit, the name is cut first (down to 8 columns), then the bar (down
// to 5 cells), then the name is left out, then the bar; then the times.
std::string progress_line(std::uint64_t done, std::uint64_t total, std::uint32_t frame_rate,
                          const std::string& path, std::size_t columns = 80);

// The columns that text in UTF-8 takes on a terminal: one for each
// character, two for the wide ones of East Asian scripts.
std::size_t text_columns(const std::string& text);

#endif
