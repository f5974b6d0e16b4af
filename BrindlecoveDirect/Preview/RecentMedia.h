#pragma once
// The Open Recent list: one entry per recording opened, its stored form, and
// what reopening an entry finds on disk.
//
// Entries name their file by its bytes: the URL percent-encodes every byte
// of the path that is not plain ASCII, so a name the file system allows
// comes back exactly, UTF-8 or not.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrindlecoveDirect/Preview/FileURL.h"

namespace bc::preview {

// One Open Recent entry. `url` is the recording's file URL text
// ("file:///…", percent-encoded bytes); `bookmark` the file's identity
// (device, inode, size, modification time), which only follows a file that
// was renamed within its folder.
struct RecentMedia {
    std::string url;
    std::optional<std::string> bookmark;  // raw bytes; Base64 in the stored JSON
    bool operator==(const RecentMedia&) const = default;
};

// Number of entries the Open Recent list keeps.
inline constexpr std::size_t kRecentMediaLimit = 6;

// The identity of the file now at `path` (none when it cannot be examined).
std::optional<std::string> makeBookmark(const std::filesystem::path& path);
// Where reopening an entry goes: its stored path, whatever file is there now
// (editors save by writing a new file and renaming it over the old one, so
// an edited recording is another inode). Only when nothing is there is the
// bookmark's file looked for in the same folder (renamed). None when the URL
// is no file URL.
std::optional<std::filesystem::path> resolveRecent(const RecentMedia& entry);

// The list as it is to be used: entries of file URLs spelled in their
// normal form (absolute, no "." or "..", as bc::fs::normalPath makes them),
// and an entry whose normal form an earlier entry already has merged into
// that one (the newer keeps its place and bookmark).
std::vector<RecentMedia> normalRecents(std::vector<RecentMedia> recents);

// The stored form of the list: a compact JSON array of {"url", "bookmark"}
// objects ("bookmark" in Base64, left out when absent). Decoding refuses the
// whole array for a missing or unparsable "url" or a "bookmark" that is not
// Base64.
std::string encodeRecents(const std::vector<RecentMedia>& recents);
std::optional<std::vector<RecentMedia>> decodeRecents(std::string_view bytes);

}  // namespace bc::preview
