#pragma once
// The download's texts the status views show (percentText is in
// platform/text/Format.h). No Qt.

#include <string>

namespace bc::models {

// The rate cut to whole bytes in the file byte-count style, then "/s".
std::string speedText(double bytesPerSecond);
// "under a minute left" below 60 s, "about a minute left" at exactly 60,
// else "about N min left" with N the minutes rounded up.
std::string timeLeftText(double seconds);

}  // namespace bc::models
