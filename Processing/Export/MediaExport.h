#pragma once
// Exports, in one object: it holds the media service (the source, its
// checks, the free space) and the enhancement service (the cleaned audio).
// `run` exports one prepared recording to a new file, audio only or a copy of
// its video with the cleaned audio in place of the chosen track, and owns the
// checks before any work, the space needed, the work files, the final
// no-replace move and the clean-up; `render`, the step it takes first,
// renders one recording into a finished audio file. An existing file is
// never overwritten.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Export/AudioExportFormat.h"
#include "Processing/Export/RenderExport.h"
#include "Processing/Export/VideoRemux.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Media/MediaTypes.h"
#include "Processing/Polish/PolishSettings.h"
#include "containers/Matroska/Matroska.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

struct ExportSettings {
    std::filesystem::path destination;  // must not exist
    std::filesystem::path weights;
    SpeechModel model = SpeechModel::fast;
    float amount = 1.0f;
    PolishSettings polish;
    bool video = false;  // keep the source's video
    OpusQuality opusQuality = OpusQuality::standard;
    ProcessingProgressCallback progress;
};

class MediaExport {
public:
    // The steps it calls, replaceable in tests.
    struct Steps {
        // None: the real rendering through the enhancement service.
        std::function<void(const RenderRequest&, const CancellationCheck&)> render;
        // Matroska/WebM movie: source, track number, cleaned WAV, output, Opus
        // bit rate, and what is shown the copy's audio as its check decoded it.
        std::function<void(const std::filesystem::path&, std::int32_t, const std::filesystem::path&,
                           const std::filesystem::path&, int, const CancellationCheck&, const Matroska::DecodedAudioSink&)>
            replaceMatroskaAudio;
        // The MPEG-4/QuickTime copy's own seams (none: the real ones).
        VideoRemux::Steps video;
    };

    // Renders through `enhancement`, checks space through `media`.
    MediaExport(const MediaService& media, EnhancementService& enhancement);
    // Every step replaced, steps.render included: no enhancement service.
    MediaExport(const MediaService& media, Steps steps);

    // Failures: what the source check throws; AudioFailure destinationExists
    // (before any work and again at the move), invalidSettings (extension);
    // MediaFailure access, diskSpace, unsupported, invalidVideo; those of
    // rendering; cancellation. The destination is untouched by a failure and
    // no work file remains.
    void run(const PreparedMedia& prepared, const ExportSettings& settings,
             const CancellationCheck& cancelled = neverCancelled) const;

    // Renders one recording into a finished, checked audio file (see
    // RenderRequest), through steps.render when it is given. Failures:
    // AudioFailure (invalidSettings, destinationExists, invalidOutput,
    // nonfiniteInput), MediaFailure::unsupported for an Opus codec failure,
    // the engine's, store's and polish failures, file-system errors,
    // cancellation. Nothing is left behind by a failure and the destination
    // is never touched.
    void render(const RenderRequest& request, const CancellationCheck& cancelled = neverCancelled) const;

    // For benchmarks only: exports without the polish ceiling's check after
    // the codec, to measure what the check costs.
    void skipCeilingCheckForBenchmark() { ceilingCheck_ = false; }

    // Bytes of 48 kHz float audio for the recording (saturating).
    static std::uint64_t cleanedBytes(const PreparedMedia& prepared);

private:
    // Whether the render polishes what these settings export.
    bool polishedRender(const ExportSettings& settings) const;
    // The polish ceiling after the Opus codec of a Matroska/WebM copy: its
    // track decoded and measured, and the copy made again from the cleaned
    // audio limited lower while it is above (CodecCeiling); the figures of
    // the copy kept are stated in a writing report.
    void holdMatroskaCeiling(const PreparedMedia& prepared, const std::filesystem::path& cleaned,
                             const std::filesystem::path& output, const std::filesystem::path& work, int rate,
                             const CodecCeiling::Figures& first, const ProcessingProgressCallback& progress,
                             const CancellationCheck& cancelled) const;

    const MediaService& media_;
    EnhancementService* enhancement_ = nullptr;  // none when every step is replaced
    Steps steps_;
    bool ceilingCheck_ = true;
};

}  // namespace bc
