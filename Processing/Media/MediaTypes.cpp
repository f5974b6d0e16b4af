#include "Processing/Media/MediaTypes.h"

#include <algorithm>
#include <cctype>

#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaStrings.h"
#include "platform/fs/FileIdentity.h"

namespace bc {

std::optional<SourceStamp> SourceStamp::of(const std::filesystem::path& path) {
    try {
        const fs::FileIdentity identity = fs::fileIdentity(path);
        SourceStamp stamp;
        stamp.size = static_cast<std::int64_t>(identity.size);
        // Whole seconds rounded down, so the nanoseconds stay non-negative before 1970.
        stamp.modifiedSeconds = identity.modificationNanoseconds / 1'000'000'000;
        stamp.modifiedNanos = identity.modificationNanoseconds % 1'000'000'000;
        if (stamp.modifiedNanos < 0) {
            stamp.modifiedNanos += 1'000'000'000;
            stamp.modifiedSeconds -= 1;
        }
        stamp.inode = identity.inode;
        stamp.device = identity.device;
        return stamp;
    } catch (const Failure&) {
        return std::nullopt;
    }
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
