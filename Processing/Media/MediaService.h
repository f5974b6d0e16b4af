#pragma once
// The one way the program reads the user's media: describing a recording and
// preparing its chosen audio track as "original.caf". Thread-safe and
// stateless apart from the process-wide pass-through flag: operations run on
// the caller's worker thread and never wait for each other.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Media/ContainerServices.h"
#include "Processing/Media/MediaTypes.h"
#include "Processing/Media/SpeechModel.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/media/AudioFile.h"

namespace bc {

class MediaService {
public:
    struct Dependencies {
        ContainerServices containers = realContainerServices();
        // Bytes free for the program at a path; none when unknown.
        std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> availableBytes;
        Dependencies();
    };

    struct Fingerprint {
        std::vector<float> waveform;  // about 800 block peaks
        std::string digest;  // lower-case hex SHA-256 of the samples
    };

    // The sums that let the preview compare original and cleaned audio at
    // equal loudness (PreviewMeter::energy computes them for whole sources).
    struct PreviewEnergy {
        double original = 0;  // Σ x² over channels and frames
        double cleaned = 0;  // Σ y²
        double cross = 0;  // Σ x·y
        bool operator==(const PreviewEnergy&) const = default;
    };

    struct PreviewSamples {
        PlanarAudio original;
        PlanarAudio cleaned;
        PreviewEnergy energy;
    };

    // Created on first use, lives until the process ends.
    static MediaService& shared();
    explicit MediaService(Dependencies dependencies = Dependencies());

    // Set once at start-up by the workspace: widens the pictures that may be
    // copied unchanged into an export.
    static inline std::atomic<bool> extendedPassthrough{false};
    // Video codes whose picture may be copied ('avc1', 'hvc1', and with the
    // flag HEVC/Dolby Vision variants and ProRes).
    static std::vector<std::uint32_t> passthroughCodecs();
    // Four ASCII characters as a code, the first in the most significant byte.
    static std::uint32_t fourCharCode(std::string_view text);

    // Duration, tracks and picture of a recording, before anything is decoded.
    // `location` is a local path or a file:// URL; any other URL is refused
    // before the file system is touched.
    MediaDescription describe(const std::filesystem::path& location) const;
    // The same through FFmpeg alone.
    MediaDescription inspectAsset(const std::filesystem::path& path) const;
    // MediaFailure::sourceAccess unless the path is a readable regular file.
    void checkReadable(const std::filesystem::path& path) const;
    void checkSource(const PreparedMedia& prepared) const { prepared.checkSource(); }

    // Decodes the chosen track (or the first mono/stereo one) to 48 kHz
    // float in a new "VeskMedia-" folder; nothing remains on failure.
    std::shared_ptr<PreparedMedia> prepare(const std::filesystem::path& path, std::optional<std::int32_t> trackID,
                                           const CancellationCheck& cancelled = neverCancelled) const;
    // One track of a file FFmpeg reads, aligned to its timestamps at 48 kHz
    // (silence in gaps and before a late start, overlaps dropped) and
    // exactly round(duration × 48,000) frames long; from a fragmented
    // movie, or with `toDescribedLength` false, as long as its audio (a
    // fragmented movie's first packet joined to the second). `observer`
    // sees the frames as they are written.
    void decodeTrack(const MediaDescription& description, std::int32_t trackID, const std::filesystem::path& output,
                     const CancellationCheck& cancelled = neverCancelled,
                     const media::AudioFileWriter::Observer& observer = {}, bool toDescribedLength = true) const;
    // MediaFailure::diskSpace (this computer when `folder` is the temporary
    // root, else the destination) when fewer than `bytes` are free.
    void ensureFreeSpace(const std::filesystem::path& folder, std::uint64_t bytes) const;

    // The stretch [start, end) of the prepared recording and of `snippet`, a
    // 48 kHz float file rendered for exactly that stretch. invalidSettings
    // for a reversed stretch, one starting before 0, longer than 20 s or
    // ending after the recording; an empty stretch gives empty arrays.
    // invalidOutput when the snippet's length differs from the stretch or it
    // has fewer channels than the recording. The source check's failure
    // first; file errors unchanged.
    PreviewSamples previewSamples(const PreparedMedia& prepared, const std::filesystem::path& snippet, std::int64_t start,
                                  std::int64_t end, const CancellationCheck& cancelled = neverCancelled) const;

    static Fingerprint fingerprint(const std::filesystem::path& file, const CancellationCheck& cancelled = neverCancelled);
    // "v2|digest|channels|frames", hashed.
    static std::string cacheKey(const std::string& digest, int channels, std::int64_t frames);

private:
    std::shared_ptr<PreparedMedia> prepareStamped(const std::filesystem::path& path, std::optional<std::int32_t> trackID,
                                                  const std::optional<SourceStamp>& stamp, const CancellationCheck& cancelled) const;
    MediaDescription describeMatroska(const std::filesystem::path& path) const;
    MediaDescription describeOpus(const std::filesystem::path& path) const;
    // `duration`: the file's stated length, as the free-space check reserved it.
    void decodeMatroska(const std::filesystem::path& path, std::int64_t track, int channels, double duration,
                        const std::filesystem::path& folder, const std::filesystem::path& output,
                        const CancellationCheck& cancelled) const;
    // An extracted stream decoded at its frames' times.
    void decodePlaced(const ExtractedTrackAudio& extracted, int channels, double duration, const std::filesystem::path& output,
                      const CancellationCheck& cancelled) const;
    [[noreturn]] void rethrowContainerFailure(std::exception_ptr error) const;

    Dependencies dependencies_;
};

}  // namespace bc
