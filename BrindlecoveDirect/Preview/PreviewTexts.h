#pragma once
// Every sentence the preview session puts on the status line. A sentence
// with a variable part is one fmt text with "{}" where it goes (fmt, not
// printf, so numbers never follow the process locale); the progress lines
// are composed by the functions below.

#include <string>
#include <string_view>

#include "Processing/Media/SpeechModel.h"
#include "Processing/Polish/PolishSettings.h"

namespace bc::preview {

namespace texts {

inline constexpr std::string_view readyWhenYouAre = "Ready when you are.";
inline constexpr std::string_view readingRecording = "Reading recording…";
inline constexpr std::string_view canceled = "Canceled.";
inline constexpr std::string_view canceling = "Canceling…";
inline constexpr std::string_view couldntOpen = "Couldn’t open this recording.";
inline constexpr std::string_view couldntProcess = "Couldn’t process this recording.";
inline constexpr std::string_view readyPlain = "Ready. Press Space to listen to the whole recording.";
// {} = the loudness figures (polishFigures).
inline constexpr std::string_view readyPolished = "Ready · {}. Press Space to listen.";
inline constexpr std::string_view recordingRemoved = "Recording removed from the session.";
inline constexpr std::string_view checkingCleaned = "Checking the cleaned audio…";
// {} = the model's name, then the whole percent.
inline constexpr std::string_view cleaningWith = "Cleaning with {}…";
inline constexpr std::string_view cleaningAlongsideExport = "Cleaning with {} alongside the current export…";
inline constexpr std::string_view cleaningProgress = "Cleaning with {} · {}%";
inline constexpr std::string_view polishingProgress = "Polishing voice · {}%";
// {} = the strength word, capitalised ("Gentle").
inline constexpr std::string_view polishingWith = "Polishing voice with {} strength…";
// A progress text may end in how long is left, after " · ".
inline constexpr std::string_view underAMinuteLeft = "under a minute left";
inline constexpr std::string_view aboutMinutesLeft = "about {} min left";
inline constexpr std::string_view withTimeLeft = "{} · {}";
inline constexpr std::string_view preparingResult = "Preparing the {} result…";
inline constexpr std::string_view couldntProcessWith = "Couldn’t process with {}.";
inline constexpr std::string_view modelReadyToCompare = "{} is ready. Switch Listen to compare.";
inline constexpr std::string_view applyingPolish = "Applying voice polish…";
inline constexpr std::string_view polishFailed = "Voice polish couldn’t be applied.";
// {} = the loudness figures (polishFigures).
inline constexpr std::string_view polishApplied = "Voice polish applied · {}";
// {} = why polish failed.
inline constexpr std::string_view polishFallback = "Voice polish couldn’t be applied ({}); showing the cleaned audio.";
inline constexpr std::string_view enhanceDownloading = "Enhance is downloading. You’ll hear it as soon as it’s ready.";
// {} = the download's size (formatByteCount).
inline constexpr std::string_view downloadingEnhance =
    "Downloading Enhance ({}). Keep working; progress is under Cleanup model, and Enhance switches on by itself when "
    "it’s ready.";
inline constexpr std::string_view noCleanupModel =
    "This build of Brindlecove has no cleanup model: it was built without the Studio and Fast model files, so "
    "recordings open but can’t be cleaned.";
// {} = the model's name.
inline constexpr std::string_view openedNotCleaned = "The recording opened, but {} couldn’t clean it.";

}  // namespace texts

// "Cleaning with Fast · 40%", then how long is left once 3% is done and four
// seconds have passed. A resumed cleaning began at `resumedFrom` of the
// whole: its pace is that of the share cleaned since.
std::string cleaningProgressText(SpeechModel model, double fraction, double elapsedSeconds, double resumedFrom = 0);
// "Polishing voice · 40%", then how long is left once 5% is done and four
// seconds have passed.
std::string polishProgressText(double fraction, double elapsedSeconds);
// "Polishing voice with Standard strength…".
std::string polishingWithText(PolishSettings::Strength strength);

}  // namespace bc::preview
