#pragma once
// One second-order filter section in the transposed direct form II.

namespace bc {

struct Biquad {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
    double z1 = 0.0;
    double z2 = 0.0;

    double step(double x) {
        const double y = b0 * x + z1;
        z1 = z2 + (b1 * x - a1 * y);
        z2 = b2 * x - a2 * y;
        return y;
    }

    // The cookbook high-pass at `frequency` Hz, zero state.
    static Biquad highPass(double frequency, double quality, double sampleRate);
};

}  // namespace bc
