#include "BrindlecoveDirect/Preview/RecentMedia.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace bc {

std::string fileURLText(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded).toStdString();
}

std::optional<std::filesystem::path> pathOfFileURL(std::string_view url) {
    const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())), QUrl::StrictMode);
    if (!parsed.isValid() || !parsed.isLocalFile()) return std::nullopt;
    const auto local = parsed.toLocalFile();
    if (local.isEmpty()) return std::nullopt;
    return std::filesystem::path(local.toStdString());
}

namespace {

// Device, inode, size, modification seconds and nanoseconds, little-endian.
constexpr std::size_t kBookmarkFields = 5;

std::optional<std::string> identityAt(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    const std::uint64_t fields[kBookmarkFields] = {
        static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_mtim.tv_sec),
        static_cast<std::uint64_t>(info.st_mtim.tv_nsec)};
    std::string bytes;
    for (const auto field : fields)
        for (int shift = 0; shift < 64; shift += 8) bytes.push_back(static_cast<char>((field >> shift) & 0xff));
    return bytes;
}

}  // namespace

std::optional<std::string> makeBookmark(const std::filesystem::path& path) { return identityAt(path); }

std::optional<RecentTarget> resolveRecent(const RecentMedia& entry) {
    const auto path = pathOfFileURL(entry.url);
    if (!path) return std::nullopt;
    if (!entry.bookmark || entry.bookmark->size() != kBookmarkFields * 8) return RecentTarget{*path, false};
    const auto now = identityAt(*path);
    if (!now) return RecentTarget{*path, false};
    // Device and inode name the file; size and times change when it is edited.
    constexpr std::size_t kFileFields = 2 * 8;
    return RecentTarget{*path, now->compare(0, kFileFields, *entry.bookmark, 0, kFileFields) != 0};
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
        const QUrl parsed(QString::fromStdString(url->get<std::string>()), QUrl::StrictMode);
        if (!parsed.isValid() || parsed.scheme().isEmpty()) return std::nullopt;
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
