#pragma once
// The Open Recent list: one entry per recording opened, its stored form, and
// what reopening an entry finds on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc {

// One Open Recent entry. `url` is the recording's file URL text
// ("file:///…", percent-encoded); `bookmark` the file's identity (device,
// inode, size, modification time), which finds the file while it is the same.
struct RecentMedia {
    std::string url;
    std::optional<std::string> bookmark;  // raw bytes; Base64 in the stored JSON
    bool operator==(const RecentMedia&) const = default;
};

// Number of entries the Open Recent list keeps.
inline constexpr std::size_t kRecentMediaLimit = 6;

// The file URL text of a local path, and the path of such a text (none for
// anything that is not a local file URL).
std::string fileURLText(const std::filesystem::path& path);
std::optional<std::filesystem::path> pathOfFileURL(std::string_view url);

// The identity of the file now at `path` (none when it cannot be examined),
// and whether `bookmark` is the identity of the file now at `path`.
std::optional<std::string> makeBookmark(const std::filesystem::path& path);
// What reopening an entry finds at its stored URL's path: the recording it
// remembers (same device and inode as its bookmark; also an entry without a
// usable bookmark, or nothing there, whose opening then reports its own
// failure), or another file put in its place, which is not to be opened.
// An edited recording is still the same file. None when the URL is no file URL.
struct RecentTarget {
    std::filesystem::path path;
    bool replaced = false;
    bool operator==(const RecentTarget&) const = default;
};
std::optional<RecentTarget> resolveRecent(const RecentMedia& entry);

// The stored form of the list: a compact JSON array of {"url", "bookmark"}
// objects ("bookmark" in Base64, left out when absent). Decoding refuses the
// whole array for a missing or unparsable "url" or a "bookmark" that is not
// Base64.
std::string encodeRecents(const std::vector<RecentMedia>& recents);
std::optional<std::vector<RecentMedia>> decodeRecents(std::string_view bytes);

}  // namespace bc
