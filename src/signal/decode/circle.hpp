// SPDX-License-Identifier: MIT
// The one constant the decoder's stages share for turning a phase, a
// window or a filter's taps: half a turn, in radians.
#pragma once

namespace decode_circle {

constexpr double pi = 3.14159265358979323846;

} // namespace decode_circle
