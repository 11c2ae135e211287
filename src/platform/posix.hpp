// SPDX-License-Identifier: MIT
// What the POSIX platform files share: the interrupts on which a run undoes
// its output or stops its sound.
#ifndef BITPULSE_PLATFORM_POSIX_HPP
#define BITPULSE_PLATFORM_POSIX_HPP

#include <csignal>
#include <cstddef>

namespace platform {

// Ctrl-C, kill and closing the terminal.
constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP};
constexpr std::size_t interrupt_count = sizeof interrupts / sizeof interrupts[0];

// The interrupts as a signal set.
sigset_t interrupt_set();

} // namespace platform

#endif
