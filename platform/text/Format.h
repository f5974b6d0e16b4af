#pragma once
// Number texts that never depend on the process locale (Qt sets the C
// locale from the environment, so printf-style formatting could write "1,5").
//
// Strings convention: each module keeps every user-visible sentence in one
// table, <Module>Strings.h, worded as designed except that words naming
// another platform become this one's ("this Mac" -> "this computer",
// "Finder" -> "the file manager", "System Settings" -> "system settings",
// "macOS" -> "the system", ⌘/⌥/⇧ -> Ctrl+/Alt+/Shift+).

#include <cstdint>
#include <string>

namespace bc {

// `value` with exactly `decimals` digits after a "." (e.g. -16.0).
std::string formatFixed(double value, int decimals);

// Plain decimal digits, no grouping (e.g. -1234).
std::string formatInteger(std::int64_t value);

// A byte count in the file style of desktop file managers: decimal units
// (1 KB = 1000 bytes), "bytes" below a kilobyte, whole kilobytes, one decimal
// for megabytes and two from gigabytes on, trailing zeros dropped, rounded
// to nearest; the unit steps up when rounding reaches 1000.
// 0 -> "Zero KB", 1 -> "1 byte", 999 -> "999 bytes", 1500 -> "2 KB",
// 584'500'000 -> "584.5 MB", 1'234'567'890 -> "1.23 GB".
std::string formatByteCount(std::int64_t bytes);

// A share (0...1) as a percentage, never rounded up: below 10 % with one
// decimal cut down (0.0347 -> "3.4%", 0.0005 -> "0.0%"), otherwise whole
// (0 -> "0%", 0.1 -> "10%", 1 -> "100%"). Not a number counts as 0.
std::string percentText(double fraction);

}  // namespace bc
