#pragma once
// What describing and preparing a recording yields.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/TemporaryFolder.h"

namespace bc {

// One selectable audio track of a recording.
struct MediaTrack {
    std::int32_t id = 0;  // container track ID, Matroska track number, or 1 for an Opus file
    std::string name;  // label of the track picker
    int channels = 0;  // as the container declares
    double sampleRate = 0;  // declared, Hz

    bool operator==(const MediaTrack& other) const {
        // -0.0 == 0.0 here, so equal tracks also hash alike.
        return id == other.id && name == other.name && channels == other.channels && sampleRate == other.sampleRate;
    }
};

// Identity of a source file when it was prepared (stat, links followed).
// What a change of the content moves decides: size, modification time,
// inode and device. The change time moves for much that leaves the content
// alone (chmod, an access time, extended attributes, a new hard link), so
// when only it moved the stamp is in doubt and a digest of the content
// decides: a rewrite in place that restored the size and the modification
// time still changes that.
struct SourceStamp {
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanos = 0;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanos = 0;
    // sourceContentDigest() of the file when stamped; empty when not taken.
    std::string contentDigest;

    // Stat only; none when the file cannot be examined.
    static std::optional<SourceStamp> of(const std::filesystem::path& path);
    // Stat and the content digest of one opened file; none when it cannot
    // be examined or read.
    static std::optional<SourceStamp> withContent(const std::filesystem::path& path);
    // Size, modification time, inode and device are equal.
    bool sameFile(const SourceStamp& other) const;
    bool sameChangeTime(const SourceStamp& other) const {
        return changedSeconds == other.changedSeconds && changedNanos == other.changedNanos;
    }
    bool operator==(const SourceStamp&) const = default;
};

enum class SourceComparison { same, changed, unreadable };

// The file at `path` now against a stamp taken before. `unreadable` when it
// cannot be examined, or when only its change time moved and its content
// cannot be read to settle it; `changed` also when a stamp in doubt has no
// digest to compare.
SourceComparison compareSource(const SourceStamp& then, const std::filesystem::path& path);

// SHA-256 (hex) of an open file's content: all of it up to 64 MiB; of a
// larger one, its size and 64 blocks of 64 KiB spread from its start to its
// end. Throws SystemFailure on a read error.
std::string sourceContentDigest(int fd, std::int64_t size);

struct MediaDescription {
    std::filesystem::path url;  // the recording's local file
    double duration = 0;  // seconds
    std::vector<MediaTrack> audioTracks;  // container order; never empty once described
    bool hasVideo = false;
    std::string videoSummary;  // e.g. "1920 × 1080 · H.264", or "Audio recording"
    std::optional<std::string> videoExportIssue;  // why the picture can't be copied into an export
    bool opus = false;  // decoded by the Ogg/WebM Opus reader
    std::optional<std::string> matroskaDocType;  // "webm" or "matroska" through the Matroska reader

    // "webm"/"mkv" for Matroska files, else "mp4" for a .mp4 source, else "mov".
    std::string videoExtension() const;
    // Only then does the preview show the picture from the file itself.
    bool hasPlayableVideo() const { return hasVideo && !matroskaDocType; }
};

// One opened and decoded recording. Owns its "VeskMedia-" folder with
// "original.caf" and removes it when the last holder lets go.
class PreparedMedia {
public:
    PreparedMedia(MediaDescription info, std::int32_t trackID, std::vector<float> waveform, fs::TemporaryFolder folder,
                  std::int64_t frames, std::string cacheKey, std::optional<SourceStamp> sourceStamp);
    PreparedMedia(const PreparedMedia&) = delete;
    PreparedMedia& operator=(const PreparedMedia&) = delete;

    const MediaDescription& info() const { return info_; }
    std::int32_t trackID() const { return trackID_; }
    // folder()/"original.caf": 48 kHz float, the track's 1 or 2 channels.
    std::filesystem::path pcm() const { return folder_.path() / "original.caf"; }
    // About 800 peak magnitudes over the whole recording.
    const std::vector<float>& waveform() const { return waveform_; }
    const std::filesystem::path& folder() const { return folder_.path(); }
    std::int64_t frames() const { return frames_; }
    // 64 lower-case hex characters identifying the decoded audio.
    const std::string& cacheKey() const { return cacheKey_; }
    const std::optional<SourceStamp>& sourceStamp() const { return sourceStamp_; }
    double duration() const { return static_cast<double>(frames_) / 48000.0; }

    // MediaFailure::sourceAccess when the source can't be examined;
    // MediaFailure::unsupported ("changed") when it differs from the stamp.
    void checkSource() const;

private:
    MediaDescription info_;
    std::int32_t trackID_;
    std::vector<float> waveform_;
    fs::TemporaryFolder folder_;
    std::int64_t frames_;
    std::string cacheKey_;
    std::optional<SourceStamp> sourceStamp_;
    // The change time whose doubt a content digest has settled already.
    mutable std::mutex settledLock_;
    mutable std::optional<SourceStamp> settled_;
};

}  // namespace bc

template <>
struct std::hash<bc::MediaTrack> {
    std::size_t operator()(const bc::MediaTrack& track) const noexcept {
        const double rate = track.sampleRate == 0 ? 0.0 : track.sampleRate;
        std::size_t h = std::hash<std::int32_t>()(track.id);
        h = h * 31 + std::hash<std::string>()(track.name);
        h = h * 31 + std::hash<int>()(track.channels);
        return h * 31 + std::hash<double>()(rate);
    }
};
