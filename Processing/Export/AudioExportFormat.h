#pragma once
// The audio-only export formats and the Opus size choice shared by every
// export path, the settings and the export queue.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

namespace AudioExportFormat {

// "wav", "m4a", "opus", "webm", in that order.
const std::vector<std::string>& extensions();

// Exactly "opus" or "webm" (case-sensitive: callers lower-case first).
bool isOpus(std::string_view extension);

}  // namespace AudioExportFormat

enum class OpusQuality { small, standard, high };

inline constexpr std::array<OpusQuality, 3> kOpusQualityAllCases{OpusQuality::small, OpusQuality::standard, OpusQuality::high};

// "small", "standard", "high"; also the quality's identity.
std::string_view rawValue(OpusQuality quality);
// The identity a list keys the quality by: its raw value.
inline std::string_view id(OpusQuality quality) { return rawValue(quality); }
// The case of exactly that raw value; none for anything else ("Small" too).
std::optional<OpusQuality> opusQualityFromRawValue(std::string_view text);
// "Small", "Standard", "High".
std::string_view title(OpusQuality quality);
// Bits per second: the mono figure below 2 channels, else the stereo one.
int bitRate(OpusQuality quality, int channels);

}  // namespace bc
