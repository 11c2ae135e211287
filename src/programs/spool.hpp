// SPDX-License-Identifier: MIT
// A tape image that cannot be measured by seeking, copied to a file that can.
#ifndef BITPULSE_SPOOL_HPP
#define BITPULSE_SPOOL_HPP

#include <cstdint>
#include <cstdio>

// copy_failed: the temporary file could not be made or written (a full
// temporary folder), which is no fault of the input.
enum class spooled { done, too_large, read_failed, copy_failed };

// Reads in (a pipe, a FIFO, a device, or a pseudo-file such as /proc/cpuinfo
// that states no size) to its end, into an unnamed temporary file, and
// stores that file rewound in copy, with its size in n. An empty input needs
// no copy: copy is nullptr, and n is 0. More than limit bytes is too_large.
spooled spool(std::FILE* in, std::uint64_t limit, std::FILE*& copy, std::uint64_t& n);

#endif
