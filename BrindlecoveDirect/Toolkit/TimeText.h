#pragma once
// Playhead and duration texts of the preview: whole minutes, a colon and two
// second digits ("62:05"). No Qt, so every layer can share it.

#include <string>

namespace bc::toolkit {

// The whole seconds of `seconds`, truncated toward zero and raised to at
// least 0, as "%d:%02d"; minutes never roll over into hours. A value that is
// not finite reads "0:00".
std::string timeText(double seconds);

}  // namespace bc::toolkit
