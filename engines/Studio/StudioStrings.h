/*
 * Holds one sentence per StudioFailure kind; kStartFailed is a format pattern with a single place
 * to fill, and the others are plain text.
 */
#pragma once
// The studio engine's sentences for the user.

#include <string_view>

namespace bc::studio_strings {

// {} = what failed.
inline constexpr std::string_view kStartFailed =
    "Studio couldn\u2019t start on this computer ({}). Use Fast for now, and send Help > View Diagnostics to support so "
    "it can be fixed.";
// This and the sentences below are copied without formatting, so a brace in them would appear
// literally.
inline constexpr std::string_view kInvalidInput = "The recording couldn\u2019t be read for Studio processing.";
inline constexpr std::string_view kModelUnavailable =
    "Studio\u2019s files are missing from this copy of Brindlecove. Reinstall the app to restore them.";
inline constexpr std::string_view kModelDamaged =
    "Studio\u2019s files are damaged in this copy of Brindlecove. Reinstall the app to restore them.";
inline constexpr std::string_view kInvalidOutput =
    "Studio produced an invalid result. Try again, or use Fast for this recording.";

}  // namespace bc::studio_strings
