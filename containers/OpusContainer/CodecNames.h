#pragma once
// The common names of Matroska and WebM CodecIDs ("A_OPUS" is "Opus",
// "V_MPEG4/ISO/AVC" "H.264"), one table for the WebM reader's sentences and
// the Matroska code's track descriptions.

#include <optional>
#include <string>
#include <string_view>

namespace bc {

// The name of `codecID`; none for an ID the table does not know.
std::optional<std::string> knownCodecName(std::string_view codecID);

}  // namespace bc
