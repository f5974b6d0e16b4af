#include "BrindlecoveDirect/Toolkit/PercentText.h"

namespace bc::toolkit {

double clampedFraction(double fraction) {
    if (!(fraction > 0)) return 0;  // negative and not a number
    return fraction > 1 ? 1 : fraction;
}

int wholePercent(double fraction) { return static_cast<int>(clampedFraction(fraction) * 100.0); }

int amountPercent(float amount) {
    // The amount is a 32-bit value: multiplied in its own precision 0.29
    // reads 29%, as the slider shows it, not the 28% a double product gives.
    if (!(amount > 0.0f)) return 0;
    if (amount > 1.0f) return 100;
    return static_cast<int>(amount * 100.0f);
}

}  // namespace bc::toolkit
