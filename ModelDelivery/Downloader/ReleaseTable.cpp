/*
 * Checks a file table, names its release and derives URLs and a byte total from it. isUsableTable
 * runs the paths through isSafeTablePath and then looks for entries that would collide on disk.
 * releaseId hashes a sorted text form of the table, which the resume code compares to tell whether
 * saved progress belongs to the same table.
 */
#include "ModelDelivery/Downloader/ReleaseTable.h"

#include <algorithm>
#include <limits>
#include <set>

#include "platform/crypto/Sha256.h"
#include "platform/text/Format.h"

namespace bc {

namespace {

// Both names must match what is used on disk: kResumeRecordName and the suffix that
// StagingFolder::partPath appends.
constexpr std::string_view kRecordName = "progress.json";
constexpr std::string_view kPartSuffix = ".part";

bool isSafeName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below
        // 0x20 without the cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '\\';
    });
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

bool isSafeTablePath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // "a//b" and "a/" each yield an empty name here, which isSafeName refuses.
        if (!isSafeName(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start)))
            return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

bool isUsableTable(const std::vector<DownloadFile>& files) {
    std::set<std::string> paths;
    for (const DownloadFile& file : files) {
        if (!isSafeTablePath(file.path) || file.bytes < 0 || file.path == kRecordName) return false;
        if (!paths.insert(file.path).second) return false;
    }
    for (const std::string& path : paths) {
        if (paths.count(path + std::string(kPartSuffix))) return false;
        // "a" and "a/b" would need "a" as a file and as a folder.
        const std::string folder = path + "/";
        // Other names, such as "a.b", can sort between "a" and "a/b", so the search starts at
        // "a/"; whatever begins with that prefix sorts directly from there, and one look is
        // enough.
        const auto next = paths.lower_bound(folder);
        if (next != paths.end() && next->compare(0, folder.size(), folder) == 0) return false;
    }
    return true;
}

std::string releaseId(const std::vector<DownloadFile>& files) {
    std::vector<std::string> lines;
    lines.reserve(files.size());
    for (const DownloadFile& file : files) lines.push_back(file.path + "|" + formatInteger(file.bytes) + "|" + file.sha256);
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    return crypto::sha256Hex(joined);
}

std::string fileUrl(std::string_view base, std::string_view path) {
    std::string url(base);
    if (url.empty() || url.back() != '/') url += '/';
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || isUnreserved(byte)) {
            url += c;
        } else {
            url += '%';
            // High half first: a space, 0x20, becomes "%20".
            url += kHex[byte >> 4];
            url += kHex[byte & 0xf];
        }
    }
    return url;
}

std::int64_t tableBytes(const std::vector<DownloadFile>& files) {
    std::int64_t total = 0;
    for (const DownloadFile& file : files) {
        const std::int64_t bytes = std::max<std::int64_t>(0, file.bytes);
        // Compared by subtraction, since the sum itself would already overflow; bytes is at least
        // 0 here, so the subtraction cannot.
        if (total > std::numeric_limits<std::int64_t>::max() - bytes) return std::numeric_limits<std::int64_t>::max();
        total += bytes;
    }
    return total;
}

}  // namespace bc
