// The export operations of MediaService, built on the export road so that
// the media layer itself needs nothing of it.

#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Export/VideoRemux.h"
#include "Processing/Media/MediaService.h"

namespace bc {

void MediaService::exportRecording(const PreparedMedia& prepared, const std::filesystem::path& destination,
                                   const std::filesystem::path& weights, SpeechModel model, float amount,
                                   const PolishSettings& polish, bool video, OpusQuality opusQuality,
                                   const std::function<void(const ProcessingProgress&)>& progress,
                                   const CancellationCheck& cancelled) const {
    // A service given in the dependencies comes before the shared one. It is bound by reference
    // here, so it has to outlive the export.
    EnhancementService& enhancement =
        dependencies_.enhancement != nullptr ? *dependencies_.enhancement : EnhancementService::shared();
    // Filled by position, so the order must follow the fields of ExportSettings. The first two are
    // both paths: swapping them would still compile.
    const ExportSettings settings{destination, weights, model, amount, polish, video, opusQuality, progress};
    // The exporter lives for this one call and borrows this object and the enhancement service;
    // whatever run throws goes straight to the caller.
    MediaExport(*this, enhancement).run(prepared, settings, cancelled);
}

// Passes its arguments on and reads no state of this object, so unlike exportRecording it needs no
// enhancement service.
void MediaService::exportVideo(const PreparedMedia& prepared, const std::filesystem::path& cleanedAac,
                               const std::filesystem::path& output, const CancellationCheck& cancelled) const {
    VideoRemux::exportVideo(prepared, cleanedAac, output, cancelled);
}

void MediaService::verifyVideo(const std::filesystem::path& source, const std::filesystem::path& output) const {
    VideoRemux::verifyVideo(source, output);
}

}  // namespace bc
