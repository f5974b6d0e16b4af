#pragma once
// Where an export goes: the first free "<stem>_clean[ n].<ext>" in a folder,
// the keys that tell two destinations or sources are the same file, and what
// stops a destination before anything is written (the format's extension,
// an existing file, a folder that cannot be written), with the sentences
// that name it.

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace bc {
struct ExportRequest;
}  // namespace bc

namespace bc::exporting {

// The standardized path, as the queue and the batch compare sources.
std::filesystem::path standardized(const std::filesystem::path& path);
// Same file for the batch's naming: canonical composition, lower case.
std::string destinationKey(const std::filesystem::path& path);
// The first free "<stem>_clean[ n].<ext>" in `folder`, also avoiding the
// destination keys in `taken`.
std::filesystem::path freeName(const std::filesystem::path& folder, const std::string& stem, const std::string& ext,
                               const std::set<std::string>* taken = nullptr);
// The first free "<base>[ n].<ext>" in `folder`.
std::filesystem::path firstFree(const std::filesystem::path& folder, const std::string& base, const std::string& ext,
                                const std::set<std::string>* taken = nullptr);

// Whether new files can be made in a folder (it exists, is a folder, and
// this user may write and enter it).
using FolderWritable = std::function<bool(const std::filesystem::path& folder)>;
bool folderWritable(const std::filesystem::path& folder);

// `path` ending in ".<ext>": kept when it already does (in any letter case),
// another media extension replaced (a WAV export typed "talk.mp3" becomes
// "talk.wav"), added to any other name ("talk.v2" becomes "talk.v2.wav").
std::filesystem::path withExtension(const std::filesystem::path& path, const std::string& ext);

enum class DestinationProblem { none, extension, exists, folder };

// What stops an export to `destination` now, first match: an extension not
// in `extensions` (lower case; empty: any), an existing file (links are not
// followed), a folder that cannot be written.
DestinationProblem destinationProblem(const std::filesystem::path& destination,
                                      const std::vector<std::string>& extensions, const FolderWritable& writable);

// The extensions the media service writes for a request: the audio formats,
// or the movie containers of its source's kind (.mov and .mp4, or .mkv and
// .webm for a Matroska source).
std::vector<std::string> requestExtensions(const ExportRequest& request);

// What a panel says when it refuses a name or folder: the message and the
// line under it.
struct DestinationRefusal {
    std::string message;
    std::string informative;
};
DestinationRefusal destinationRefusal(DestinationProblem problem, const std::filesystem::path& destination);
// A name typed with another format's extension, refused once so the user
// sees the name that would be written before anything is: "“memo.mp3” isn’t
// a WAV file name." and "It would be saved as “memo.wav”…".
DestinationRefusal renamedRefusal(const std::filesystem::path& typed, const std::filesystem::path& named);

// A failed export's sentence when its destination is the cause, naming it.
std::string destinationFailure(DestinationProblem problem, const ExportRequest& request);

// Where a panel starts: the first writable folder of `candidates` that is
// not the program's own (resourceFolder, where the Example lies), else the
// user's Music folder, else the home folder.
std::filesystem::path writableStartFolder(const std::vector<std::filesystem::path>& candidates,
                                          const FolderWritable& writable);

}  // namespace bc::exporting
