// SPDX-License-Identifier: MIT
// What the decoder's stages share for turning a phase, a window or a
// filter's taps: half a turn, in radians, and a phasor that turns by a
// fixed angle a step.
#pragma once

#include <cmath>

namespace decode_circle {

constexpr double pi = 3.14159265358979323846;

// A unit phasor, (c, s) = (cos, sin) of its angle, turned by step radians
// at each turn() by one complex product instead of a cosine and a sine: the
// loops that sum a tone or a window over thousands of frames take it.
// Rounding moves its length by about one part in 2^52 a turn; over more
// than a few thousand turns, renormalise() now and then.
struct rotor {
    double c, s;
    double step_c, step_s;

    explicit rotor(double step, double start = 0)
        : c(std::cos(start)), s(std::sin(start)), step_c(std::cos(step)), step_s(std::sin(step)) {}

    void turn() {
        const double next_c = c * step_c - s * step_s;
        s = s * step_c + c * step_s;
        c = next_c;
    }

    void renormalise() {
        const double length = std::sqrt(c * c + s * s);
        c /= length;
        s /= length;
    }
};

} // namespace decode_circle
