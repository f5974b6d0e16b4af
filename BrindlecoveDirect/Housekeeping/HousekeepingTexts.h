/*
 * Holds the fixed wording that Housekeeping puts into status lines, alerts, notifications and the
 * diagnostics file name. Most entries are used as they stand, while helpText and helpEnhance are
 * fmt patterns whose fields helpInformativeText fills. That method also picks between the
 * paragraph for an offered model and the one for a build without it, so field names and pairs must
 * stay in step with it.
 */
#pragma once
// Every sentence housekeeping shows: after sleep, when Enhance arrives or
// goes, after a cache release, for notifications, the diagnostics and the
// Help text. A sentence with a variable part is one fmt text with "{}" (or a
// named field) where it goes.

#include <string_view>

namespace bc::housekeeping::texts {

// Said only if the preview was playing or starting when the event came; an idle preview is paused
// without a message.
inline constexpr std::string_view sleepPaused = "Playback paused after a sleep/wake event. Press Space to resume.";
// For an install that finishes when the user has not asked for Enhance: the active model stays, so
// the sentence says where to choose it.
inline constexpr std::string_view enhanceReadyChoose =
    "Enhance is ready. Choose it under Cleanup model for recordings with light noise.";
// Used when a recording is prepared, because the model is switched on it right away.
inline constexpr std::string_view enhanceReadyCleaning = "Enhance is ready. Cleaning your recording with Enhance…";
// Used when no recording is prepared: Enhance is already the active model, but there is nothing to
// clean yet.
inline constexpr std::string_view enhanceReadyOpen = "Enhance is ready. Open a recording to hear it.";
// Said after the removal succeeded and, if Enhance was active, after the fallback took its place.
inline constexpr std::string_view enhanceRemoved = "Enhance was removed from this computer. Download it again any time.";
// The release also drops the session's selection, which is why the user is told to open or select
// again.
inline constexpr std::string_view cacheReleased = "Audio cache released. Open or select a recording to continue.";
// Shown when permission is refused. A probe that throws shows its own message instead.
inline constexpr std::string_view notificationsDisabled =
    "Notifications are disabled. You can enable them in system settings.";
// Title only; the body of the notification is the queue's summary.
inline constexpr std::string_view exportsFinishedTitle = "Brindlecove exports finished";
// Takes the place of the whole JSON text when building it throws.
inline constexpr std::string_view diagnosticsUnavailable = "Diagnostics are unavailable.";
inline constexpr std::string_view diagnosticsNotSaved = "Diagnostics could not be saved. Choose a writable folder.";
// Only the name proposed in the save panel; the file goes to the destination the panel returns.
inline constexpr std::string_view diagnosticsFileName = "Brindlecove-diagnostics.json";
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
    "for H.264, HEVC (including HDR and Dolby Vision) and ProRes in MP4/MOV, including phones’ timed metadata tracks; other "
    "files can use Audio Only. MKV and WebM videos keep every track and the picture untouched, with the cleaned audio "
    "in Opus.\n\n"
    "Files are processed locally. No Brindlecove account or media upload is needed. Ctrl+O Open · Space Play/Pause · "
    "Ctrl+B Original / Cleaned{modelShortcuts} · Ctrl+E Export.";
// Replaces {studio} as a plain argument, so braces added here would appear literally and not be
// filled.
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
// Has no size field, unlike helpEnhance, and is therefore used without formatting.
inline constexpr std::string_view helpEnhanceNotInBuild =
    "Enhance is for recordings with light noise: it removes the noise and rebuilds the voice so it sounds clearer "
    "and fuller. This build of Brindlecove has no Enhance release to download.";
// Each shortcut a model of this build has, after " · " in the shortcut line.
inline constexpr std::string_view helpShortcutStudio = " · Alt+Ctrl+1 Studio";
// The separator belongs to each shortcut, so leaving a model out leaves no stray dot. With Fast
// alone the line reads "Original / Cleaned · Alt+Ctrl+2 Fast · Ctrl+E Export."
inline constexpr std::string_view helpShortcutFast = " · Alt+Ctrl+2 Fast";
inline constexpr std::string_view helpShortcutEnhance = " · Alt+Ctrl+3 Enhance";
// The help alert's single button, and so also its default.
inline constexpr std::string_view ok = "OK";

}  // namespace bc::housekeeping::texts
