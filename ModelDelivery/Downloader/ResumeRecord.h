#pragma once
// "progress.json": which segments of which files are on disk, and which
// files were verified, for one release of the file table.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ModelDelivery/Downloader/DownloadTypes.h"

namespace bc {

struct ResumeRecord {
    std::string release;
    // Recorded segment indices per unverified path, in recording order, no repeats.
    std::map<std::string, std::vector<std::int64_t>> done;
    // Verified paths, in verification order.
    std::vector<std::string> verified;

    // One compact JSON object, keys "release", "done", "verified" in this order.
    std::string encoded() const;
    // None for anything but an object holding the three keys with the right
    // types (indices whole numbers); other keys are ignored, repeated
    // indices and paths kept once.
    static std::optional<ResumeRecord> decode(std::string_view text);
    // Reads and decodes `file`; none when it is missing, unreadable, larger
    // than kMaxBytes or undecodable.
    static std::optional<ResumeRecord> read(const std::filesystem::path& file);

    bool isVerified(std::string_view path) const;

    static constexpr std::size_t kMaxBytes = 8u << 20;

    friend bool operator==(const ResumeRecord&, const ResumeRecord&) = default;
};

inline constexpr const char* kResumeRecordName = "progress.json";

// Segments of a file of `bytes` under `segmentBytes` (0 for an empty file).
std::int64_t segmentCount(std::int64_t bytes, std::int64_t segmentBytes);
// Bytes of segment `index` of such a file; 0 for an index outside it.
std::int64_t segmentLength(std::int64_t bytes, std::int64_t segmentBytes, std::int64_t index);

// Bytes on disk for the table as `record` sees them: verified files whole,
// the recorded segments of the others.
std::int64_t recordedBytes(const std::vector<DownloadFile>& files, const ResumeRecord& record,
                           std::int64_t segmentBytes);

// The same from the record in `staging`, 0 when it is unusable or of
// another release. Never fails.
std::int64_t savedBytes(const std::vector<DownloadFile>& files, const std::filesystem::path& staging,
                        std::int64_t segmentBytes);

}  // namespace bc
