#pragma once
// How the window shows a share as a whole percent: clamped to 0…100, the
// fraction dropped, a cleanup amount in its own 32-bit precision.

namespace bc::toolkit {

// A fraction clamped to 0...1; not a number gives 0.
double clampedFraction(double fraction);
// The clamped fraction × 100, the fraction dropped (0.999 -> 99, 1.7 -> 100).
int wholePercent(double fraction);
// A cleanup amount (0...1) as a whole percent, computed in the amount's own
// 32-bit precision.
int amountPercent(float amount);

}  // namespace bc::toolkit
