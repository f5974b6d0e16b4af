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

}  // namespace bc
