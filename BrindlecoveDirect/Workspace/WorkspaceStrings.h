/*
 * Fixed texts in two groups: what the user reads, and the names settings are stored under.
 * Patterns take their values in the order of their slots, so rewording a sentence may change the
 * order its arguments must come in. Some texts are pieces of others: a time-left phrase goes into
 * withTimeLeft, a model's label into the download labels, and the help paragraphs into helpText.
 * The views point at string literals, which last for the whole run, so they can be kept without a
 * copy.
 */
#pragma once
// Every sentence the workspace model shows, and the preference keys it uses.
// A sentence with a variable part is one fmt text with "{}" where it goes
// (fmt, not printf, so numbers never follow the process locale).

#include <string_view>

#include "BrindlecoveDirect/Models/EnhanceDownloadStrings.h"

namespace bc::WorkspaceStrings {

inline constexpr std::string_view readyWhenYouAre = "Ready when you are.";
inline constexpr std::string_view readingRecording = "Reading recording…";
inline constexpr std::string_view canceled = "Canceled.";
inline constexpr std::string_view canceling = "Canceling…";
inline constexpr std::string_view couldntOpen = "Couldn’t open this recording.";
inline constexpr std::string_view couldntProcess = "Couldn’t process this recording.";
// Takes no argument, unlike readyPolished, which needs the loudness figures.
inline constexpr std::string_view readyPlain = "Ready. Press Space to listen to the whole recording.";
// {} = the loudness figures (polishFigures).
inline constexpr std::string_view readyPolished = "Ready · {}. Press Space to listen.";
inline constexpr std::string_view recordingRemoved = "Recording removed from the session.";
inline constexpr std::string_view checkingCleaned = "Checking the cleaned audio…";
// {} = the model's name, then the whole percent.
inline constexpr std::string_view cleaningWith = "Cleaning with {}…";
// One slot, the model's name; no percent here.
inline constexpr std::string_view cleaningAlongsideExport = "Cleaning with {} alongside the current export…";
// Name first, then the bare number, as the percent sign is in the text: "Studio" and 42 give
// "Cleaning with Studio · 42%".
inline constexpr std::string_view cleaningProgress = "Cleaning with {} · {}%";
// {} = the whole percent alone, again without its sign.
inline constexpr std::string_view polishingProgress = "Polishing voice · {}%";
// {} = the strength word, capitalised ("Gentle").
inline constexpr std::string_view polishingWith = "Polishing voice with {} strength…";
// A progress text may end in how long is left, after " · ".
inline constexpr std::string_view underAMinuteLeft = "under a minute left";
// {} = the minutes left. "min" serves for one and for many, so 1 gives "about 1 min left" and no
// plural form is needed.
inline constexpr std::string_view aboutMinutesLeft = "about {} min left";
// {} = the progress text, then the time left: "Polishing voice · 42%" and "about 3 min left" give
// "Polishing voice · 42% · about 3 min left".
inline constexpr std::string_view withTimeLeft = "{} · {}";
inline constexpr std::string_view preparingResult = "Preparing the {} result…";
inline constexpr std::string_view couldntProcessWith = "Couldn’t process with {}.";
// {} = the model's name. It opens the sentence, so it must arrive capitalised.
inline constexpr std::string_view modelReadyToCompare = "{} is ready. Switch Listen to compare.";
inline constexpr std::string_view applyingPolish = "Applying voice polish…";
// Has no slot for a reason; polishFallback carries one, and also says that the cleaned audio is
// what is now shown.
inline constexpr std::string_view polishFailed = "Voice polish couldn’t be applied.";
// {} = the loudness figures (polishFigures).
inline constexpr std::string_view polishApplied = "Voice polish applied · {}";
// {} = why polish failed.
inline constexpr std::string_view polishFallback = "Voice polish couldn’t be applied ({}); showing the cleaned audio.";
// Tells the listener that Space resumes playback, so it fits only where playback stays paused
// until then.
inline constexpr std::string_view sleepPaused = "Playback paused after a sleep/wake event. Press Space to resume.";
// The three enhanceReady texts each name a different next step: choosing the model, a cleaning
// that has begun, or opening a recording. The one shown has to match what the program really does
// next.
inline constexpr std::string_view enhanceReadyChoose =
    "Enhance is ready. Choose it under Cleanup model for recordings with light noise.";
inline constexpr std::string_view enhanceReadyCleaning = "Enhance is ready. Cleaning your recording with Enhance…";
inline constexpr std::string_view enhanceReadyOpen = "Enhance is ready. Open a recording to hear it.";
inline constexpr std::string_view enhanceDownloading = "Enhance is downloading. You’ll hear it as soon as it’s ready.";
// {} = the download's size (formatByteCount).
inline constexpr std::string_view downloadingEnhance =
    "Downloading Enhance ({}). Keep working; progress is under Cleanup model, and Enhance switches on by itself when "
    "it’s ready.";
inline constexpr std::string_view enhanceRemoved = "Enhance was removed from this computer. Download it again any time.";
// Tells the user to open or select again, so it suits a release after which no recording is ready
// to play.
inline constexpr std::string_view cacheReleased = "Audio cache released. Open or select a recording to continue.";
inline constexpr std::string_view notificationsDisabled =
    "Notifications are disabled. You can enable them in system settings.";
inline constexpr std::string_view exportsFinishedTitle = "Brindlecove exports finished";
inline constexpr std::string_view diagnosticsUnavailable = "Diagnostics are unavailable.";
inline constexpr std::string_view diagnosticsNotSaved = "Diagnostics could not be saved. Choose a writable folder.";
// A file name, not a sentence: it has no spaces, and its extension states the format.
inline constexpr std::string_view diagnosticsFileName = "Brindlecove-diagnostics.json";
// Advises a reinstall, where studioMissingFromBuild advises building again. Which is right depends
// on whether reinstalling this copy would bring the files back.
inline constexpr std::string_view studioMissing =
    "Studio’s files are missing from this copy of Brindlecove. Reinstall the app to restore them.";

// What this copy of the program has of each model (ModelAvailability).
inline constexpr std::string_view studioNotInBuild =
    "Studio isn’t included in this build of Brindlecove: it was built without Studio’s model files.";
// For a model the build was made without. fastMissingFromBuild is for a build that should have the
// file but has lost it.
inline constexpr std::string_view fastNotInBuild =
    "Fast isn’t included in this build of Brindlecove: its model file couldn’t be made when it was built.";
// Refers to the download's own sentence, so the wording is kept in one place and a change there
// shows here too.
inline constexpr std::string_view enhanceNotInBuild = download_texts::kNotInBuild;
inline constexpr std::string_view studioMissingFromBuild =
    "Studio’s files are missing from this build of Brindlecove. Build it again to restore them.";
inline constexpr std::string_view fastMissingFromBuild =
    "Fast’s model file is missing from this build of Brindlecove. Build it again to restore it.";
// Only for a build with neither Studio nor Fast. It says that recordings still open, so opening
// must not depend on having a model.
inline constexpr std::string_view noCleanupModel =
    "This build of Brindlecove has no cleanup model: it was built without the Studio and Fast model files, so "
    "recordings open but can’t be cleaned.";
// {} = the model's name.
inline constexpr std::string_view openedNotCleaned = "The recording opened, but {} couldn’t clean it.";
// "Fast" gives "Fast · Not in this build".
inline constexpr std::string_view labelNotInBuild = "{} · Not in this build";
// {} = the file's name.
inline constexpr std::string_view recentReplaced =
    "“{}” is now a different file from the one you opened before, so it wasn’t opened. Use Open Audio or Video… to "
    "open it.";

// A label is the name, with a hint after " · " for some models. Texts that need the bare name in a
// sentence should not be given a label: cleaningWith would read "Cleaning with Studio ·
// Recommended…".
inline constexpr std::string_view labelStudio = "Studio · Recommended";
inline constexpr std::string_view labelFast = "Fast";
inline constexpr std::string_view labelEnhance = "Enhance · For light noise";
// {} = the model's label, then the share downloaded (percentText).
inline constexpr std::string_view labelGettingReady = "{} · getting ready…";
// Has no percent sign of its own, unlike cleaningProgress, so the share must bring it: "Enhance ·
// For light noise" and "42%" give "Enhance · For light noise · downloading 42%".
inline constexpr std::string_view labelDownloading = "{} · downloading {}";
// One slot, the label, for a download that has no share to show.
inline constexpr std::string_view labelConnecting = "{} · downloading…";

inline constexpr std::string_view helpMessage = "Clean speech, right on this computer";
// The help text, whole: {studio} and {enhance} are the paragraphs below for
// what this build has, {modelShortcuts} the shortcuts of the models it has.
inline constexpr std::string_view helpText =
    "Open audio or video. Brindlecove cleans the whole recording, then you can play all of it and use Listen to "
    "compare the original with each cleanup model at the same position. The model you last chose is the one used "
    "for export.\n\n"
    "{studio}\n\n"
    "{enhance}\n\n"
    "Fast is a quicker, lighter filter and the one to use for a partial cleanup blend.\n\n"
    "Voice polish (on by default) adds clarity, steadier levels and a standard loudness, and applies to preview and "
    "export alike. Export processes the whole recording. Audio exports are WAV, M4A, or Opus (.opus, or WebM) with a "
    "choice of quality; Opus recordings in Ogg or WebM open too, and so do MKV videos. Batch Export adds all session "
    "recordings to a sequential queue with the current settings; queued settings do not change when you edit another "
    "file.\n\n"
    "Speech enhancement may reduce quiet background voices and music. Video passthrough copies the picture untouched "
    "for H.264, HEVC (including HDR and Dolby Vision) and ProRes in MP4/MOV, including iPhone metadata tracks; other "
    "files can use Audio Only. MKV and WebM videos keep every track and the picture untouched, with the cleaned audio "
    "in Opus.\n\n"
    "Files are processed locally. No Brindlecove account or media upload is needed. Ctrl+O Open · Space Play/Pause · "
    "Ctrl+B Original / Cleaned{modelShortcuts} · Ctrl+E Export.";
// Fills {studio} when the build has Studio; helpStudioNotInBuild takes the same place when it does
// not. Neither has a slot of its own.
inline constexpr std::string_view helpStudio =
    "Studio (recommended) gives a clear, studio-quality voice: it removes noise and room echo and restores detail. "
    "It is included in the app and works offline. Studio always applies fully.";
inline constexpr std::string_view helpStudioNotInBuild =
    "Studio (recommended where it is included) gives a clear, studio-quality voice: it removes noise and room echo "
    "and restores detail. This build of Brindlecove doesn’t include it.";
// {} = the download's size (formatByteCount).
inline constexpr std::string_view helpEnhance =
    "Enhance (optional, a one-time {} download, then offline) is for recordings with light noise: it removes the "
    "noise and rebuilds the voice so it sounds clearer and fuller. Because it rebuilds the voice, it can occasionally "
    "change a word, most often where the noise is heavy, so listen before you publish. Enhance always applies fully.";
// Takes the place of helpEnhance and has no size slot. In helpEnhance the size must be filled in
// before the paragraph goes into helpText, because formatting does not expand slots inside an
// argument.
inline constexpr std::string_view helpEnhanceNotInBuild =
    "Enhance is for recordings with light noise: it removes the noise and rebuilds the voice so it sounds clearer "
    "and fuller. This build of Brindlecove has no Enhance release to download.";
// Each shortcut a model of this build has, after " · " in the shortcut line.
inline constexpr std::string_view helpShortcutStudio = " · Alt+Ctrl+1 Studio";
// Each piece brings its own leading separator, so a model left out leaves no stray mark. The digit
// belongs to the model: with Studio and Enhance only, the line reads "· Alt+Ctrl+1 Studio ·
// Alt+Ctrl+3 Enhance", with 2 unused.
inline constexpr std::string_view helpShortcutFast = " · Alt+Ctrl+2 Fast";
inline constexpr std::string_view helpShortcutEnhance = " · Alt+Ctrl+3 Enhance";
inline constexpr std::string_view ok = "OK";

}  // namespace bc::WorkspaceStrings

namespace bc::PreferenceKeys {

// The text of each key is the name its value is stored under. Changing that text leaves a saved
// choice behind under the old name; renaming only the constant does not.
inline constexpr std::string_view audioFormat = "audioFormat";
inline constexpr std::string_view revealAfterExport = "revealAfterExport";
inline constexpr std::string_view notifyWhenFinished = "notifyWhenFinished";
inline constexpr std::string_view rememberRecents = "rememberRecents";
inline constexpr std::string_view idleModelUnload = "idleModelUnload";
inline constexpr std::string_view defaultCleanupModel = "defaultCleanupModel";
inline constexpr std::string_view polishEnabled = "polishEnabled";
inline constexpr std::string_view polishStrength = "polishStrength";
inline constexpr std::string_view polishTarget = "polishTarget";
inline constexpr std::string_view opusQuality = "opusQuality";
inline constexpr std::string_view recentMedia = "recentMedia";
inline constexpr std::string_view reviewPromptPolicy = "reviewPromptPolicy";
// The stored name is longer than the constant's, and the stored one is what must stay the same.
inline constexpr std::string_view hasAuditioned = "hasAuditionedCleanedPreview";
inline constexpr std::string_view enhanceDownloadWanted = "enhanceDownloadWanted";
// Stored without the "legacy" of the constant's name. An old entry can be found, and so removed,
// only by this exact text.
inline constexpr std::string_view legacyStudioDownloadWanted = "studioDownloadWanted";
inline constexpr std::string_view legacyStudioIntroShown = "studioIntroShown";

}  // namespace bc::PreferenceKeys
