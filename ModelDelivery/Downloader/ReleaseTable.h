#pragma once
// The file table as the downloader trusts it: checked paths, its release
// identifier and the URL of each file.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ModelDelivery/Downloader/DownloadTypes.h"

namespace bc {

// A relative path of "/"-separated names, none of them empty, "." or "..",
// without backslashes or control characters.
bool isSafeTablePath(std::string_view path);

// True when every path is safe, no size is negative, and no two entries
// would share a file on disk (equal paths, one inside the other, one the
// part file of another, or the resume record's name).
bool isUsableTable(const std::vector<DownloadFile>& files);

// SHA-256 over the sorted lines "path|bytes|sha256" joined by line feeds,
// as lower-case hex: any change of a path, size or digest changes it, the
// order of the table does not.
std::string releaseId(const std::vector<DownloadFile>& files);

// `base` (a "/" added when missing) followed by the path's names, each
// percent-encoded except for the unreserved characters.
std::string fileUrl(std::string_view base, std::string_view path);

// Total bytes of the table; saturates instead of overflowing.
std::int64_t tableBytes(const std::vector<DownloadFile>& files);

}  // namespace bc
