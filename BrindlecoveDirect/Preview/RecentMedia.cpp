#include "BrindlecoveDirect/Preview/RecentMedia.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "platform/fs/NormalPath.h"

namespace bc {

namespace {

constexpr std::string_view kFileScheme = "file:";

// Kept as they stand in a URL's path, as QUrl's fully encoded form kept them.
bool plainInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

std::string fileURLText(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string url = "file://";
    const std::string& bytes = path.native();
    url.reserve(url.size() + bytes.size() * 3);
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (plainInPath(c)) {
            url.push_back(byte);
        } else {
            url.push_back('%');
            url.push_back(kHex[c >> 4]);
            url.push_back(kHex[c & 0xf]);
        }
    }
    return url;
}

std::optional<std::filesystem::path> pathOfFileURL(std::string_view url) {
    if (!startsWithNoCase(url, kFileScheme)) return std::nullopt;
    std::string_view rest = url.substr(kFileScheme.size());
    // A query or fragment is no part of a file's name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const std::size_t slash = rest.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        const std::string_view host = rest.substr(0, slash);
        constexpr std::string_view kLocalhost = "localhost";
        if (!host.empty() && !(host.size() == kLocalhost.size() && startsWithNoCase(host, kLocalhost)))
            return std::nullopt;
        rest.remove_prefix(slash);
    }
    if (rest.empty() || rest.front() != '/') return std::nullopt;
    std::string bytes;
    bytes.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            bytes.push_back(rest[i]);
            continue;
        }
        if (i + 2 >= rest.size()) return std::nullopt;
        const int high = hexValue(rest[i + 1]), low = hexValue(rest[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        const char byte = static_cast<char>(high * 16 + low);
        if (byte == '\0') return std::nullopt;
        bytes.push_back(byte);
        i += 2;
    }
    return std::filesystem::path(std::move(bytes));
}

namespace {

// Device, inode, size, modification seconds and nanoseconds, little-endian.
constexpr std::size_t kBookmarkFields = 5;
// Device and inode name the file; size and times change when it is edited.
constexpr std::size_t kFileFieldBytes = 2 * 8;
// A folder is searched this far for a renamed file, no further.
constexpr int kRenameSearchEntries = 10000;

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
        if (++seen > kRenameSearchEntries) break;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        if (::fstatat(::dirfd(listing), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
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
    if (::lstat(path->c_str(), &info) == 0 || errno != ENOENT) return path;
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
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<RecentMedia>> decodeRecents(std::string_view bytes) {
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
            const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(bookmark->get<std::string>()),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) return std::nullopt;
            entry.bookmark = decoded.decoded.toStdString();
        }
        recents.push_back(std::move(entry));
    }
    return recents;
}

}  // namespace bc
