// SPDX-License-Identifier: MIT
// What the Windows platform files share: the program's UTF-8 text as the
// system's UTF-16 and back.
#ifndef BITPULSE_PLATFORM_WINDOWS_HPP
#define BITPULSE_PLATFORM_WINDOWS_HPP

#include <string>

namespace platform {

std::wstring widen(const std::string& text);
std::string narrow(const wchar_t* wide);

} // namespace platform

#endif
