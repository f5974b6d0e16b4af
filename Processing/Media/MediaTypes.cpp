#include "Processing/Media/MediaTypes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaStrings.h"

namespace bc {

std::optional<SourceStamp> SourceStamp::of(const std::filesystem::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    SourceStamp stamp;
    stamp.size = static_cast<std::int64_t>(info.st_size);
    // The kernel keeps the nanoseconds in [0, 10^9) before 1970 too.
    stamp.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    stamp.modifiedNanos = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.changedSeconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
    stamp.changedNanos = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
    return stamp;
}

std::string MediaDescription::videoExtension() const {
    if (matroskaDocType) return *matroskaDocType == "webm" ? "webm" : "mkv";
    std::string extension = url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "mp4" ? "mp4" : "mov";
}

PreparedMedia::PreparedMedia(MediaDescription info, std::int32_t trackID, std::vector<float> waveform,
                             fs::TemporaryFolder folder, std::int64_t frames, std::string cacheKey,
                             std::optional<SourceStamp> sourceStamp)
    : info_(std::move(info)),
      trackID_(trackID),
      waveform_(std::move(waveform)),
      folder_(std::move(folder)),
      frames_(frames),
      cacheKey_(std::move(cacheKey)),
      sourceStamp_(std::move(sourceStamp)) {}

void PreparedMedia::checkSource() const {
    const auto now = SourceStamp::of(info_.url);
    if (!now) throw MediaFailure::sourceAccess();
    if (!sourceStamp_ || *now != *sourceStamp_) throw MediaFailure::unsupported(std::string(strings::kMediaSourceChanged));
}

}  // namespace bc
