/*
 * Turns the Open Recent list into its stored JSON and back, folds entries that name the same path
 * together, and finds a recording again after a rename. A bookmark is 40 raw bytes taken from the
 * file's stat data. Reopening tries the stored path first; when nothing is there, the folder is
 * searched for a file whose device and inode match the start of the bookmark. Decoding checks the
 * form of each entry but not the length of its bookmark, which is checked on reopening.
 */
#include "BrindlecoveDirect/Preview/RecentMedia.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "platform/fs/NormalPath.h"

namespace bc::preview {

namespace {

// Device, inode, size, modification seconds and nanoseconds, little-endian.
constexpr std::size_t kBookmarkFields = 5;
// Device and inode name the file; size and times change when it is edited.
constexpr std::size_t kFileFieldBytes = 2 * 8;
// A folder is searched this far for a renamed file, no further.
constexpr int kRenameSearchEntries = 10000;

// Each field becomes eight bytes, lowest first, whatever the machine's own byte order: inode 258
// is stored as 2, 1 and six zeros. Device and inode have to stay in front, because renamedWithin
// compares just the first 16 bytes. A new order or width would make stored bookmarks useless.
std::string identityBytes(const struct stat& info) {
    const std::uint64_t fields[kBookmarkFields] = {
        static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_mtim.tv_sec),
        static_cast<std::uint64_t>(info.st_mtim.tv_nsec)};
    std::string bytes;
    for (const auto field : fields)
        for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<char>((field >> shift) & 0xff));
    return bytes;
}

// stat follows symbolic links, so the bookmark of a link describes the file it points to.
std::optional<std::string> identityAt(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return identityBytes(info);
}

// The file of `bookmark` under another name in `folder`, if it is there.
std::optional<std::filesystem::path> renamedWithin(const std::filesystem::path& folder, const std::string& bookmark) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return std::nullopt;
    std::optional<std::filesystem::path> found;
    int seen = 0;
    while (const dirent* entry = ::readdir(listing)) {
        // The count is raised before anything is filtered, so ".", ".." and subfolders use up the
        // limit too.
        if (++seen > kRenameSearchEntries) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        // Looked up relative to the open folder, with links followed as in identityAt. Entries
        // that can't be examined and those that aren't regular files are passed over.
        if (::fstatat(::dirfd(listing), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
        // Size and times are left out of the comparison, so a file that was renamed and then
        // edited in place is still found.
        if (identityBytes(info).compare(0, kFileFieldBytes, bookmark, 0, kFileFieldBytes) == 0) {
            found = folder / std::string(name);
            break;
        }
    }
    ::closedir(listing);
    return found;
}

}  // namespace

std::optional<std::string> makeBookmark(const std::filesystem::path& path) { return identityAt(path); }

std::optional<std::filesystem::path> resolveRecent(const RecentMedia& entry) {
    const auto path = pathOfFileURL(entry.url);
    if (!path) return std::nullopt;
    struct stat info {};
    // lstat doesn't follow links, so a link whose target is gone still counts as something at the
    // path. Errors other than ENOENT, such as a refused folder, also keep the stored path, since
    // they don't show that the file is gone.
    if (::lstat(path->c_str(), &info) == 0 || errno != ENOENT) return path;
    // Decoding accepts any length, so this is what guarantees renamedWithin the 16 bytes it
    // compares.
    if (!entry.bookmark || entry.bookmark->size() != kBookmarkFields * 8) return path;
    // Nothing at the stored name: the recording may have been renamed.
    if (auto renamed = renamedWithin(path->parent_path(), *entry.bookmark)) return renamed;
    return path;
}

std::vector<RecentMedia> normalRecents(std::vector<RecentMedia> recents) {
    std::vector<RecentMedia> normal;
    normal.reserve(recents.size());
    for (auto& entry : recents) {
        if (const auto path = pathOfFileURL(entry.url)) entry.url = fileURLText(fs::normalPath(*path));
        const bool known = std::any_of(normal.begin(), normal.end(),
                                       [&](const RecentMedia& kept) { return kept.url == entry.url; });
        if (!known) normal.push_back(std::move(entry));
    }
    return normal;
}

std::string encodeRecents(const std::vector<RecentMedia>& recents) {
    auto array = nlohmann::json::array();
    for (const auto& entry : recents) {
        nlohmann::json object = {{"url", entry.url}};
        if (entry.bookmark)
            object["bookmark"] = QByteArray::fromStdString(*entry.bookmark).toBase64().toStdString();
        array.push_back(std::move(object));
    }
    // With the replace handler, text that isn't valid UTF-8 gets replacement characters; the
    // default handler would make dump throw.
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<RecentMedia>> decodeRecents(std::string_view bytes) {
    // Exceptions are switched off here, so malformed JSON comes back as a discarded value, tested
    // next.
    const auto document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded() || !document.is_array()) return std::nullopt;
    std::vector<RecentMedia> recents;
    for (const auto& object : document) {
        if (!object.is_object()) return std::nullopt;
        const auto url = object.find("url");
        if (url == object.end() || !url->is_string()) return std::nullopt;
        // A file URL is read byte by byte (its name need not be UTF-8).
        if (!pathOfFileURL(url->get<std::string>())) {
            const QUrl parsed(QString::fromStdString(url->get<std::string>()), QUrl::StrictMode);
            if (!parsed.isValid() || parsed.scheme().isEmpty()) return std::nullopt;
        }
        RecentMedia entry{url->get<std::string>(), std::nullopt};
        if (const auto bookmark = object.find("bookmark"); bookmark != object.end()) {
            if (!bookmark->is_string()) return std::nullopt;
            // Without the abort option Qt skips characters that aren't Base64 and returns whatever
            // is left, so a damaged bookmark would pass as a shorter one.
            const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(bookmark->get<std::string>()),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) return std::nullopt;
            entry.bookmark = decoded.decoded.toStdString();
        }
        recents.push_back(std::move(entry));
    }
    return recents;
}

}  // namespace bc::preview
