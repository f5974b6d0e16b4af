#pragma once
// The main window's rules, as plain functions of the workspace's state:
// titles, which rows and controls show, which are enabled, and their texts.
// The widgets only show what these give, so the rules are tested as tables.

#include "BrindlecoveDirect/Preview/RecentMedia.h"
#include "BrindlecoveDirect/Preview/StatusLine.h"
#include "Processing/Media/MediaTypes.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Store/ProcessingProgress.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bc::window {

using Path = std::filesystem::path;

// "Brindlecove", or the selection's file name.
std::string windowTitle(const std::optional<Path>& selected);
// "film" for a video, else "waveform". Once the recording has been read,
// what it holds decides (`hasVideo`); before that its extension guesses:
// the movie containers (MP4, QuickTime, AVI, MPEG-TS and -PS, Windows Media,
// Flash, DV, 3GP), in any letter case. Matroska, WebM and Ogg files show the
// waveform until their content says picture.
std::string fileSymbol(const Path& file, std::optional<bool> hasVideo = std::nullopt);
// What the sidebar knows of each read recording: whether it holds a picture.
using KnownVideos = std::map<Path, bool>;

struct SidebarRow {
    enum class Kind { header, file, recent };
    Kind kind = Kind::header;
    std::string text;
    std::string symbol;
    Path file;                 // file rows
    std::size_t recent = 0;    // recent rows: index into the recents
};
// The sidebar lists "Recordings" (a header and a row per session file),
// then, when there are recents, "Recent" with those not in the session: one
// recording's row, and the "Recent" header with the entries `inSession`
// does not hold (nothing without recents).
SidebarRow fileRow(const Path& file, const KnownVideos& known = {});
std::vector<SidebarRow> recentRows(const std::vector<preview::RecentMedia>& recents,
                                   const std::function<bool(const Path&)>& inSession);
// The file a recent entry names (its file URL's path).
Path recentPath(const preview::RecentMedia& entry);

struct ShellFlags {
    bool hasFiles = false;
    bool prepared = false;
    bool isPreparing = false;
    bool isAddingBatch = false;
    bool hasPendingWork = false;
    bool hasJobs = false;
    bool showInspector = true;
};
bool batchExportEnabled(const ShellFlags& s);
bool exportEnabled(const ShellFlags& s);
bool showsBanner(const ShellFlags& s);
bool showsQueuePanel(const ShellFlags& s);
bool showsInspector(const ShellFlags& s);
// The watches' keys: any work (opens the processing time), export work
// (opens the processing sheet after a moment).
bool workWatchKey(const ShellFlags& s);
bool queueWatchKey(const ShellFlags& s);

// Empty state.
std::string emptyTitle(bool isPreparing, const std::optional<std::string>& failure);
// What the empty state offers under its title: nothing while a recording is
// being prepared; after a failure only the open button (the invitation to
// drop and the example are no answer to it); else all three.
struct EmptyOffers {
    bool invitation = true;  // "Drop audio or video here, then hear the difference."
    bool openButton = true;
    bool example = true;     // where the build has one
};
EmptyOffers emptyOffers(bool isPreparing, bool failed);

// A drop of which nothing is a recording: what was dropped, and what the
// window takes. `folders` counts the folders among `dropped` names.
std::string dropRefusal(const std::vector<std::string>& dropped, std::size_t folders);

// Recording detail.
std::string durationText(std::int64_t frames);
// Duration · "Stereo"/"Mono" · video summary or "48 kHz processing".
std::string factsLine(const MediaDescription& info, std::int32_t trackID, std::int64_t frames);
struct MediaSlot {
    enum class Kind { none, picture, note };
    Kind kind = Kind::none;
    std::string note;
};
MediaSlot mediaSlot(const MediaDescription& info);
// The waveform's caption: what plays now (the cleaned audio, or the
// original while Listen is on Original), or that cleaning comes first.
std::string previewCaption(bool ready, bool original = false);
// The model's failure first, else the player's.
std::optional<std::string> failureNotice(const std::optional<std::string>& failure,
                                         const std::optional<std::string>& playbackFailure);

struct Transport {
    std::string symbol;         // "pause.fill" or "play.fill"
    std::string accessibleName; // "Pause preview" or "Play preview"
    bool enabled = false;
};
Transport transport(bool ready, bool isPlaying, bool isStarting, bool isPreparing);

// Status bar.
// The status line's icon: the check mark when ready, a warning while a
// failure notice stands, a spinner or a bar while working.
// none: nothing is said, so no mark stands beside an empty line.
enum class StatusIndicator { check, spinner, bar, failed, none };
StatusIndicator statusIndicator(bool isPreparing, ProcessingProgress::Stage stage, bool failed);
bool showsCleanRecording(bool isPreparing, bool prepared, bool ready);

// What the status bar shows. The status line's sentence, unless it is a
// ready line that is not true now: while exports run, their progress is
// shown in its place, with its bar; while the preview plays, a sentence
// that asks for Space to listen or resume is left out, and its check mark
// with it. Progress of preview
// work and notices stand over both.
struct ExportProgressLine {
    std::string text;                 // "Exporting Talk.wav · 41% of speech cleanup"
    std::optional<double> fraction;   // none: a spinner
};
struct StatusLineState {
    preview::StatusLine::Kind kind = preview::StatusLine::Kind::ready;
    std::string text;
    bool onlyWhilePaused = false;
    bool isPreparing = false;
    ProcessingProgress::Stage stage = ProcessingProgress::Stage::preparing;
    double progress = 0;
    bool failed = false;
    bool playing = false;                      // playing or starting to
    std::optional<ExportProgressLine> exporting;  // while export work is pending
};
struct StatusShown {
    std::string text;
    StatusIndicator indicator = StatusIndicator::check;
    double fraction = 0;  // of the bar
};
StatusShown statusShown(const StatusLineState& s);

}  // namespace bc::window
