#pragma once
// The gain before a limiter that gives a wanted loudness. Through a limiter
// each dB of gain adds less than a dB of loudness (about half on strongly
// compressed speech), so the steps after the first follow the slope
// measured between the last two tries.

#include <algorithm>
#include <cmath>

namespace bc {

struct GainFound {
    double gainDB = 0.0;
    double reachedLUFS = -200.0;  // at gainDB, as last measured
};

// From `startDB`, at most `tries` calls of `loudnessAt(gain)` (LUFS), the
// gain kept within [lowDB, highDB]; stops once within `toleranceLU` of
// `targetLUFS`, or when the loudness is not measurable (at or below
// `floorLUFS`). The last gain tried is the one found, so what `loudnessAt`
// measured last belongs to it.
template <class LoudnessAt>
GainFound findGain(double startDB, double targetLUFS, double lowDB, double highDB, double toleranceLU, int tries,
                   double floorLUFS, LoudnessAt&& loudnessAt, double slope = 1.0) {
    GainFound found{startDB, loudnessAt(startDB)};
    slope = std::clamp(slope, 0.1, 1.0);
    for (int t = 1; t < tries; ++t) {
        const double missing = targetLUFS - found.reachedLUFS;
        if (!(found.reachedLUFS > floorLUFS) || std::fabs(missing) <= toleranceLU) break;
        const double next = std::clamp(found.gainDB + missing / slope, lowDB, highDB);
        if (next == found.gainDB) break;
        const double reached = loudnessAt(next);
        const double step = next - found.gainDB;
        // Each dB of gain adds between a tenth and one LU of loudness.
        if (reached > floorLUFS) slope = std::clamp((reached - found.reachedLUFS) / step, 0.1, 1.0);
        found = GainFound{next, reached};
    }
    return found;
}

}  // namespace bc
