/*
 * Computes the coefficients of a second-order high-pass section, already divided by the leading
 * denominator term, so step() needs no division.
 */
#include "Processing/Loudness/Biquad.h"

#include <cmath>
#include <numbers>

namespace bc {

Biquad Biquad::highPass(double frequency, double quality, double sampleRate) {
    const double omega = 2.0 * std::numbers::pi * frequency / sampleRate;
    const double alpha = std::sin(omega) / (2.0 * quality);
    const double d = 1.0 + alpha;
    const double c = std::cos(omega);
    Biquad section;
    // The three numerators sum to zero, which blocks a constant input.
    section.b0 = (1.0 + c) / 2.0 / d;
    section.b2 = section.b0;
    section.b1 = -(1.0 + c) / d;
    section.a1 = -2.0 * c / d;
    section.a2 = (1.0 - alpha) / d;
    return section;
}

}  // namespace bc
