#pragma once
// The BS.1770 K-weighting at 48 kHz: the pre-filter shelf, then the RLB
// high-pass, with the coefficients the recommendation publishes.

#include "Processing/Loudness/Biquad.h"

namespace bc {

struct KWeighting {
    Biquad shelf{1.53512485958697, -2.69169618940638, 1.19839281085285,
                 -1.69065929318241, 0.73248077421585, 0.0, 0.0};
    Biquad highpass{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621, 0.0, 0.0};

    double step(double x) { return highpass.step(shelf.step(x)); }
};

}  // namespace bc
