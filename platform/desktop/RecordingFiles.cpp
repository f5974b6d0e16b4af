#include "platform/desktop/RecordingFiles.h"

#include <QMimeDatabase>
#include <QMimeType>
#include <QString>

#include <algorithm>
#include <array>
#include <system_error>

#include "platform/fs/PathExtension.h"

namespace bc::desktop {

namespace {

// As the media service reads them: its accepted demuxers' names and the
// program's own Ogg Opus, WebM and Matroska readers.
constexpr std::array<std::string_view, 49> kExtensions{
    "wav", "wave", "w64",  "aif", "aiff", "aifc", "caf",  "au",  "snd", "flac", "mp3", "m4a", "m4b",
    "aac", "ac3",  "eac3", "dts", "amr",  "awb",  "opus", "ogg", "oga", "spx",  "wv",  "ape", "wma",
    "webm", "weba", "mka", "mp4", "m4v",  "mov",  "qt",   "3gp", "3g2", "mkv",  "mk3d", "avi", "mpg",
    "mpeg", "vob", "ts",   "mts", "m2ts", "wmv",  "asf",  "flv", "dv",  "ogv"};

}  // namespace

std::span<const std::string_view> recordingExtensions() { return kExtensions; }

bool isRecordingFile(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return false;
    const std::string extension = lowerExtension(file);
    if (std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end()) return true;
    // A name the desktop's type database knows is another type (notes.txt,
    // a Musepack file the program cannot read); for a name it does not
    // know ("take", "talk.v2") the content decides.
    const QMimeDatabase types;
    const QString name = QString::fromStdString(file.string());
    if (!types.mimeTypesForFileName(name).isEmpty()) return false;
    const QString type = types.mimeTypeForFile(name, QMimeDatabase::MatchContent).name();
    return type.startsWith(QLatin1String("audio/")) || type.startsWith(QLatin1String("video/"));
}

}  // namespace bc::desktop
