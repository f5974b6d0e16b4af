/*
 * Turns plain state into the texts, rows, symbols and yes-or-no answers the main window shows. The
 * functions touch no widget and keep no state between calls, so callers ask again whenever
 * something changes: WorkspaceWindow gathers ShellFlags and StatusBar a StatusLineState. Sidebar
 * rows come from fileRow and recentRows, which lean on fileSymbol and recentPath; the status line
 * comes from statusShown, which leans on statusIndicator.
 */
#include "BrindlecoveDirect/Window/WindowPresenter.h"

#include "BrindlecoveDirect/Toolkit/TimeText.h"
#include "platform/fs/PathExtension.h"
#include "platform/text/Format.h"

#include <algorithm>
#include <fmt/format.h>
#include <cmath>
#include <set>

namespace bc::window {

// A path that ends in a separator has an empty file name, so it gets the program's name rather
// than a blank title.
std::string windowTitle(const std::optional<Path>& selected) {
    if (!selected || selected->filename().empty()) return "Brindlecove";
    return selected->filename().string();
}

std::string fileSymbol(const Path& file, std::optional<bool> hasVideo) {
    if (hasVideo) return *hasVideo ? "film" : "waveform";
    // Matroska, WebM and Ogg carry sound alone as often as a picture (the
    // program's own Opus exports, voice memos): only their content says.
    static const std::set<std::string> movies{"mp4", "mov", "m4v", "qt",  "avi", "ts",  "mts", "m2ts", "mpg",
                                              "mpeg", "vob", "wmv", "asf", "flv", "dv",  "3gp", "3g2"};
    // The set holds lower-case extensions without a dot, so the lookup depends on lowerExtension
    // giving that form. An unread "talk.mkv" is not in it and gets the waveform.
    return movies.count(lowerExtension(file)) ? "film" : "waveform";
}

// An entry whose URL does not parse as a file URL keeps its raw text as the path, so its row still
// has something to name.
Path recentPath(const preview::RecentMedia& entry) {
    if (auto path = preview::pathOfFileURL(entry.url)) return std::move(*path);
    return entry.url;
}

SidebarRow fileRow(const Path& file, const KnownVideos& known) {
    // A file missing from the map differs from one known to have no picture: the first leaves the
    // guess to the extension, while the second makes even an mp4 a waveform.
    const auto found = known.find(file);
    const auto hasVideo = found != known.end() ? std::optional<bool>(found->second) : std::nullopt;
    return {SidebarRow::Kind::file, file.filename().string(), fileSymbol(file, hasVideo), file, 0};
}

std::vector<SidebarRow> recentRows(const std::vector<preview::RecentMedia>& recents,
                                   const std::function<bool(const Path&)>& inSession) {
    std::vector<SidebarRow> rows;
    if (recents.empty()) return rows;
    // The header goes in before the filter runs, so it stands alone when every recent is already
    // in the session.
    rows.push_back({SidebarRow::Kind::header, "Recent", "", {}, 0});
    for (std::size_t i = 0; i < recents.size(); ++i) {
        const Path path = recentPath(recents[i]);
        if (inSession(path)) continue;
        // The index counts in the full recents list, not among the rows shown, because pressRecent
        // uses it to look up the entry. With A, B and C where B is in the session, the rows carry
        // 0 and 2.
        rows.push_back({SidebarRow::Kind::recent, path.filename().string(), "clock", path, i});
    }
    return rows;
}

bool batchExportEnabled(const ShellFlags& s) { return s.hasFiles && !s.isAddingBatch; }
bool exportEnabled(const ShellFlags& s) { return s.prepared && !s.isPreparing; }
bool showsBanner(const ShellFlags& s) { return s.isPreparing || s.hasPendingWork || s.isAddingBatch; }
// Listed jobs keep the panel open even when none of them is pending.
bool showsQueuePanel(const ShellFlags& s) { return s.hasJobs || s.isAddingBatch; }
// The user's choice to show the inspector has no effect until a recording is prepared.
bool showsInspector(const ShellFlags& s) { return s.showInspector && s.prepared; }
// The window acts when this key changes: on true it stamps the processing start time, on false it
// closes the processing sheet if that is up.
bool workWatchKey(const ShellFlags& s) { return s.isPreparing || s.hasPendingWork || s.isAddingBatch; }
// Leaves out isPreparing, so preparing a preview alone does not start the timer that opens the
// processing sheet.
bool queueWatchKey(const ShellFlags& s) { return s.hasPendingWork || s.isAddingBatch; }

// Preparing is asked first, so a failure still set from before does not show over new work.
std::string emptyTitle(bool isPreparing, const std::optional<std::string>& failure) {
    if (isPreparing) return "Preparing your recording…";
    if (failure) return "Couldn’t open this recording.";
    return "Clean speech. Keep your recording.";
}

// Expects at least one name, which dropEvent ensures. One name is quoted; several get a common
// sentence, which speaks of folders only if all are: 2 folders of 2 names do, 1 of 2 does not.
std::string dropRefusal(const std::vector<std::string>& dropped, std::size_t folders) {
    constexpr std::string_view taken = "Only audio and video files open here.";
    if (dropped.size() == 1)
        return "“" + dropped.front() + "” " + (folders == 1 ? "is a folder. " : "isn’t audio or video. ") +
               (folders == 1 ? "Drop the recordings in it, or open them with Open Audio or Video…"
                             : std::string(taken));
    return (folders == dropped.size() ? "These are folders. " : "None of these is audio or video. ") +
           std::string(taken);
}

// Frames are counted at 48,000 a second, so 1,440,000 frames are 30 seconds.
std::string durationText(std::int64_t frames) { return toolkit::timeText(static_cast<double>(frames) / 48000.0); }

std::string factsLine(const MediaDescription& info, std::int32_t trackID, std::int64_t frames) {
    // The track is found by its id, not its place in the list. Only a found track with exactly two
    // channels reads as Stereo.
    const auto track = std::find_if(info.audioTracks.begin(), info.audioTracks.end(),
                                    [&](const MediaTrack& t) { return t.id == trackID; });
    const std::string channels = track != info.audioTracks.end() && track->channels == 2 ? "Stereo" : "Mono";
    return durationText(frames) + " · " + channels + " · " + (info.hasVideo ? info.videoSummary : "48 kHz processing");
}

MediaSlot mediaSlot(const MediaDescription& info) {
    if (!info.hasVideo) return {};
    if (info.matroskaDocType) {
        const std::string container = info.videoExtension() == "webm" ? "WebM" : "MKV";
        return {MediaSlot::Kind::note, fmt::format("This computer can’t show {} video here, so you’ll hear the audio "
                                                   "only. Export the video and its picture is copied untouched.",
                                                   container)};
    }
    return {MediaSlot::Kind::picture, {}};
}

EmptyOffers emptyOffers(bool isPreparing, bool failed) {
    if (isPreparing) return {false, false, false};
    if (failed) return {false, true, false};
    // The struct's defaults offer all three, so changing them in the header changes the ordinary
    // empty page.
    return {};
}

std::string previewCaption(bool ready, bool original) {
    // Readiness comes first, so the Listen choice has no say until there is something to play.
    if (!ready) return "Your whole recording is cleaned first, then you can listen to all of it.";
    if (original)
        return "This is your whole recording as it was recorded. Click the waveform to jump anywhere; switch Listen "
               "to hear it cleaned.";
    return "This is your whole recording, cleaned. Click the waveform to jump anywhere, then export when you like it.";
}

std::optional<std::string> failureNotice(const std::optional<std::string>& failure,
                                         const std::optional<std::string>& playbackFailure) {
    return failure ? failure : playbackFailure;
}

Transport transport(bool ready, bool isPlaying, bool isStarting, bool isPreparing) {
    // Starting counts as running, so the button already offers pause before playback is under way.
    const bool running = isPlaying || isStarting;
    return {running ? "pause.fill" : "play.fill", running ? "Pause preview" : "Play preview", ready && !isPreparing};
}

StatusIndicator statusIndicator(bool isPreparing, ProcessingProgress::Stage stage, bool failed) {
    // The stage matters only while preparing, and a failure only when not, so a standing failure
    // gives way to the progress of new work.
    if (!isPreparing) return failed ? StatusIndicator::failed : StatusIndicator::check;
    using Stage = ProcessingProgress::Stage;
    return stage == Stage::enhancing || stage == Stage::polishing ? StatusIndicator::bar : StatusIndicator::spinner;
}

bool showsCleanRecording(bool isPreparing, bool prepared, bool ready) { return !isPreparing && prepared && !ready; }

StatusShown statusShown(const StatusLineState& s) {
    const bool ready = s.kind == preview::StatusLine::Kind::ready && !s.isPreparing;
    // Exports replace only a ready line: with a fraction of 0.41 the bar stands at 0.41, while a
    // notice keeps its own text. This returns before the playing check, so export progress stays
    // visible during playback.
    if (ready && s.exporting) {
        const auto& line = *s.exporting;
        return {line.text, line.fraction ? StatusIndicator::bar : StatusIndicator::spinner, line.fraction.value_or(0)};
    }
    StatusShown shown{s.text, statusIndicator(s.isPreparing, s.stage, s.failed), s.progress};
    // Clears the text and the mark together, and comes last so that it overrides the indicator
    // just chosen.
    if (s.onlyWhilePaused && s.playing) shown = {{}, StatusIndicator::none, 0};
    return shown;
}

}  // namespace bc::window
