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

// Types of the layers above that only the export operations name.
class EnhancementService;
struct PolishSettings;
struct ProcessingProgress;
enum class OpusQuality;

class MediaService {
public:
    struct Dependencies {
        ContainerServices containers = realContainerServices();
        // Bytes free for the program at a path; none when unknown.
        std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> availableBytes;
        // Where exports are rendered; none: EnhancementService::shared().
        EnhancementService* enhancement = nullptr;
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
    // and exactly round(duration × 48,000) frames long; from a fragmented
    // movie, as long as its audio (its first packet joined to the second).
    // `observer` sees the frames as they are written.
    void decodeTrack(const MediaDescription& description, std::int32_t trackID, const std::filesystem::path& output,
                     const CancellationCheck& cancelled = neverCancelled,
                     const media::AudioFileWriter::Observer& observer = {}) const;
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

    // The export operations below belong to the export road: they are
    // defined in, and callers link, processing_export.

    // Exports `prepared` to `destination`, a new file: audio only, or with
    // `video` a copy of the source's video with the cleaned audio in place
    // of the chosen track; rendered through the enhancement service with
    // `weights`, `model`, `amount`, `polish` and `progress`. Failures: the
    // source check's; AudioFailure destinationExists (before any work and
    // again at the move), invalidSettings (extension); MediaFailure access,
    // diskSpace, unsupported, invalidVideo; those of rendering; cancellation.
    // The destination is untouched by a failure and no work file remains.
    void exportRecording(const PreparedMedia& prepared, const std::filesystem::path& destination,
                         const std::filesystem::path& weights, SpeechModel model, float amount,
                         const PolishSettings& polish, bool video, OpusQuality opusQuality,
                         const std::function<void(const ProcessingProgress&)>& progress,
                         const CancellationCheck& cancelled = neverCancelled) const;
    // A copy of the MPEG-4/QuickTime source movie with the prepared track's
    // media replaced by `cleanedAac`, written to `output` ("mp4": MPEG-4,
    // else QuickTime). MediaFailure::unsupported (container text) when the
    // tracks can't go into that container, MediaFailure::invalidVideo when
    // the movie or the cleaned file can't be copied, file-system errors
    // unchanged, the check's error when cancelled.
    void exportVideo(const PreparedMedia& prepared, const std::filesystem::path& cleanedAac,
                     const std::filesystem::path& output, const CancellationCheck& cancelled = neverCancelled) const;
    // MediaFailure::invalidVideo unless `output` keeps the source's track
    // layout, length, and first video track's codec, orientation, colour
    // (and with the widened pass-through its HDR description) and timing,
    // as our own box reader sees them.
    void verifyVideo(const std::filesystem::path& source, const std::filesystem::path& output) const;
    // Moves a finished file to `destination` without replacing anything
    // there: something at the destination (even a dangling link, even one
    // that appeared a moment ago) is AudioFailure::destinationExists and
    // stays as it is. A destination on another volume gets a hidden copy
    // beside it that is then moved. Other errors as SystemFailure.
    static void moveIntoPlace(const std::filesystem::path& finished, const std::filesystem::path& destination);

    static Fingerprint fingerprint(const std::filesystem::path& file, const CancellationCheck& cancelled = neverCancelled);
    // "v2|digest|channels|frames", hashed.
    static std::string cacheKey(const std::string& digest, int channels, std::int64_t frames);

private:
    std::shared_ptr<PreparedMedia> prepareStamped(const std::filesystem::path& path, std::optional<std::int32_t> trackID,
                                                  const std::optional<SourceStamp>& stamp, const CancellationCheck& cancelled) const;
    MediaDescription describeMatroska(const std::filesystem::path& path) const;
    MediaDescription describeOpus(const std::filesystem::path& path) const;
    void decodeMatroska(const std::filesystem::path& path, std::int64_t track, const std::filesystem::path& folder,
                        const std::filesystem::path& output, const CancellationCheck& cancelled) const;
    [[noreturn]] void rethrowContainerFailure(std::exception_ptr error) const;

    Dependencies dependencies_;
};

}  // namespace bc
