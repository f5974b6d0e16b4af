#pragma once
// Sentences of the Enhance engine and its install shown to the user.

namespace bc::strings {

inline constexpr const char* kEnhanceInvalidInput = "The recording couldn\u2019t be read for Enhance processing.";
inline constexpr const char* kEnhanceModelUnavailable =
    "Enhance isn\u2019t downloaded yet. Download it from the Cleanup model section or in Settings.";
inline constexpr const char* kEnhanceModelDamaged =
    "The Enhance download is damaged. Remove it in Settings and download it again.";
inline constexpr const char* kEnhanceInvalidOutput =
    "Enhance produced an invalid result. Try again, or use Studio for this recording.";

}  // namespace bc::strings
