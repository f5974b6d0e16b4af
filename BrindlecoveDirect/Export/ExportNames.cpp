/*
 * Works out and judges destination paths as plain values, writing nothing to disk itself. Names
 * are proposed by probing the folder for a free one, typed names are brought to a format's
 * extension, and destinationProblem reduces a path to one enum value that other functions here
 * turn into sentences for a panel or a failed job. The functions share no changing state, so an
 * answer holds only for the moment of the look: a file can appear or a folder vanish afterwards,
 * and a caller that waits in between has to ask again.
 */
#include "BrindlecoveDirect/Export/ExportNames.h"

#include "platform/fs/StandardFolders.h"

#include <QDir>
#include <QStandardPaths>
#include <QString>

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <fmt/format.h>

#include "Processing/Export/AudioExportFormat.h"
#include "Processing/ExportQueue/ExportRequest.h"
#include "platform/fs/PathExtension.h"
#include "platform/fs/SafeFiles.h"
#include "platform/text/Format.h"

namespace bc::exporting {

namespace {

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // the bytes of a UTF-8 name can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string extensionOf(const std::filesystem::path& path) { return lowerExtension(path); }

// Endings a person types for sound or video: another format's, to be
// replaced rather than kept in front of the right one.
bool mediaExtension(const std::string& ext) {
    // Built once, on the first call. The lookup is exact, so the caller passes the ending in lower
    // case and without its dot.
    static const std::set<std::string> known{
        "wav",  "wave", "m4a", "opus", "webm", "mp3", "aac",  "flac", "ogg", "oga",  "aif", "aiff", "aifc", "caf",
        "m4b",  "mp4",  "m4v", "mov",  "qt",   "mkv", "mka",  "mk3d", "weba", "wma", "wmv", "avi",  "3gp",  "mpg",
        "mpeg", "ts",   "mts", "m2ts", "alac", "ac3", "amr",  "au",   "snd"};
    return known.count(ext) > 0;
}

std::string quoted(const std::string& name) { return "“" + name + "”"; }

// The last component of the destination's folder, for use in a sentence. A file directly under the
// root has the parent "/", whose filename is empty, so the whole folder path is given instead.
std::string folderName(const std::filesystem::path& destination) {
    const auto folder = destination.parent_path();
    const std::string name = folder.filename().string();
    return name.empty() ? folder.string() : name;
}

// ".mov or .mp4", ".wav, .m4a, .opus or .webm".
std::string listed(const std::vector<std::string>& extensions) {
    std::string text;
    for (std::size_t i = 0; i < extensions.size(); ++i) {
        // The conditional is evaluated before the +=, so it picks only the separator: with four
        // entries, i = 1 and 2 add ", " and i = 3 adds " or ".
        if (i > 0) text += i + 1 == extensions.size() ? " or " : ", ";
        text += "." + extensions[i];
    }
    return text;
}

}  // namespace

std::filesystem::path standardized(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    // When the absolute path cannot be had, the path as given is normalized instead of throwing.
    // Normalizing is purely lexical: "a/../b" becomes "b" without a look at the disk, and symbolic
    // links are not resolved.
    return (error ? path : absolute).lexically_normal();
}

// For comparison only, never for opening a file, since the spelling is changed. An "é" typed as
// one character or as "e" plus a combining accent gives one key, and so do "Talk.wav" and
// "talk.wav", which a case-insensitive volume would treat as one file.
std::string destinationKey(const std::filesystem::path& path) {
    return QString::fromStdString(standardized(path).string())
        .normalized(QString::NormalizationForm_C)
        .toLower()
        .toStdString();
}

std::filesystem::path freeName(const std::filesystem::path& folder, const std::string& stem, const std::string& ext,
                               const std::set<std::string>* taken) {
    return firstFree(folder, stem + "_clean", ext, taken);
}

std::filesystem::path firstFree(const std::filesystem::path& folder, const std::string& base, const std::string& ext,
                                const std::set<std::string>* taken) {
    auto candidate = folder / (base + "." + ext);
    // Numbering starts at 2, as the plain name counts as the first: with "talk_clean.wav" on disk
    // and the key of "talk_clean 2.wav" in `taken`, the result is "talk_clean 3.wav". `taken`
    // covers names promised to other exports but not yet on disk. Nothing is reserved here, so a
    // caller naming several files must add each result's key itself.
    for (int n = 2; (taken && taken->count(destinationKey(candidate))) || fs::existsNoFollow(candidate); ++n)
        candidate = folder / (base + " " + formatInteger(n) + "." + ext);
    return candidate;
}

bool folderWritable(const std::filesystem::path& folder) {
    std::error_code error;
    if (folder.empty() || !std::filesystem::is_directory(folder, error)) return false;
    // Making a file in a folder needs both write and search permission on it, so W_OK alone would
    // not do.
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::filesystem::path withExtension(const std::filesystem::path& path, const std::string& ext) {
    const std::string typed = extensionOf(path);
    if (typed == lower(ext)) return path;
    std::filesystem::path result = path;
    if (!typed.empty() && mediaExtension(typed) && !path.stem().empty()) return result.replace_extension(ext);
    // Appended to the string, because replace_extension would take the "v2" of "talk.v2" for an
    // extension and drop it.
    return std::filesystem::path(path.string() + "." + ext);
}

DestinationProblem destinationProblem(const std::filesystem::path& destination,
                                      const std::vector<std::string>& extensions, const FolderWritable& writable) {
    // The extension comes first as it needs no disk access. The destination's ending is lowered
    // before the search but the list is not, so "TALK.WAV" passes against "wav" while a list entry
    // "WAV" would match nothing.
    if (!extensions.empty() &&
        std::find(extensions.begin(), extensions.end(), extensionOf(destination)) == extensions.end())
        return DestinationProblem::extension;
    if (fs::existsNoFollow(destination)) return DestinationProblem::exists;
    // A bare "talk.wav" has an empty parent, which folderWritable rejects; "." stands for the
    // current folder instead.
    const auto folder = destination.parent_path().empty() ? std::filesystem::path(".") : destination.parent_path();
    if (!(writable ? writable(folder) : folderWritable(folder))) return DestinationProblem::folder;
    return DestinationProblem::none;
}

std::vector<std::string> requestExtensions(const ExportRequest& request) {
    if (!request.video) return AudioExportFormat::extensions();
    // The source's ending decides, not its contents: "talk.mka" gives the Matroska pair, and
    // whatever is not listed here, "talk.avi" for instance, gives .mov and .mp4.
    const std::string source = extensionOf(request.source);
    if (source == "webm" || source == "mkv" || source == "mka" || source == "mk3d") return {"mkv", "webm"};
    return {"mov", "mp4"};
}

DestinationRefusal destinationRefusal(DestinationProblem problem, const std::filesystem::path& destination) {
    const std::string name = destination.filename().string();
    // There is no default case, so a compiler can warn when a new DestinationProblem has no
    // sentence. `none` falls out to the empty refusal at the end.
    switch (problem) {
    case DestinationProblem::none: break;
    case DestinationProblem::extension:
        return {quoted(name) + " doesn’t end in the format’s extension.", "Choose a name with the format’s ending."};
    case DestinationProblem::exists:
        return {quoted(name) + " already exists.", "Existing files are never overwritten. Choose another name."};
    case DestinationProblem::folder:
        return {quoted(folderName(destination)) + " can’t be written to.",
                "You may not save in this folder, or it is no longer available. Choose another folder."};
    }
    return {};
}

namespace {

// A format's name as a sentence says it, with its article: "an Opus", "a WAV".
std::string formatWithArticle(const std::string& ext) {
    static const std::pair<std::string_view, std::string_view> names[] = {
        {"wav", "a WAV"}, {"m4a", "an M4A"}, {"opus", "an Opus"}, {"webm", "a WebM"},
        {"mov", "a MOV"}, {"mp4", "an MP4"}, {"mkv", "an MKV"},
    };
    for (const auto& [extension, name] : names)
        if (ext == extension) return std::string(name);
    // With no extension the bare article keeps renamedRefusal's sentence whole: "isn’t a file
    // name."
    if (ext.empty()) return "a";
    std::string upper = ext;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return "a " + upper;
}

}  // namespace

DestinationRefusal renamedRefusal(const std::filesystem::path& typed, const std::filesystem::path& named) {
    const std::string name = named.filename().string();
    // The article and format come from `named`, the corrected path, since that is the format being
    // exported; `typed` is only quoted back.
    return {quoted(typed.filename().string()) + " isn’t " + formatWithArticle(extensionOf(named)) + " file name.",
            "It would be saved as " + quoted(name) + ". Export again to save it under that name, or type another."};
}

std::string destinationFailure(DestinationProblem problem, const ExportRequest& request) {
    const std::filesystem::path& destination = request.destination;
    const std::string name = quoted(destination.filename().string());
    switch (problem) {
    case DestinationProblem::none: break;
    case DestinationProblem::extension:
        // The endings listed come from requestExtensions: for a video made from an .mkv source the
        // sentence says ".mkv or .webm".
        return request.video
                   ? fmt::format("{} can’t hold this video: its copy ends in {}. Choose another name.", name,
                                 listed(requestExtensions(request)))
                   : fmt::format("{} can’t be written: audio exports end in {}. Choose another name.", name,
                                 listed(requestExtensions(request)));
    case DestinationProblem::exists:
        return fmt::format("{} already exists in {}. Existing files are never overwritten: choose another name.", name,
                           quoted(folderName(destination)));
    case DestinationProblem::folder:
        return fmt::format("The folder {} can’t be written to or is no longer available. Choose another folder.",
                           quoted(folderName(destination)));
    }
    return {};
}

std::filesystem::path writableStartFolder(const std::vector<std::filesystem::path>& candidates,
                                          const FolderWritable& writable) {
    const auto ok = [&](const std::filesystem::path& folder) {
        return writable ? writable(folder) : folderWritable(folder);
    };
    // The program's own folder (the Example's) is no place for the user's
    // files, even where this user may write to it.
    const auto programs = [](const std::filesystem::path& folder) {
        const auto resources = fs::resourceFolder().lexically_normal();
        // With resources at "/opt/app/res", the folder "/opt/app/res/demo" gives "demo" and the
        // folder itself gives ".", both inside; "/opt/app" gives "..", outside. The result is
        // empty when no relative path exists, so that is tested before its first element is read.
        const auto relative = folder.lexically_normal().lexically_relative(resources);
        return !resources.empty() && !relative.empty() && *relative.begin() != "..";
    };
    for (const auto& folder : candidates)
        if (!programs(folder) && ok(folder)) return folder;
    const std::filesystem::path music =
        QStandardPaths::writableLocation(QStandardPaths::MusicLocation).toStdString();
    if (ok(music)) return music;
    // The home folder is returned without a check, as the last resort, so the caller gets a folder
    // even when nothing else was writable.
    return QDir::homePath().toStdString();
}

}  // namespace bc::exporting
