#include "Processing/ExportQueue/ExportQueue.h"

#include "Processing/Media/MediaService.h"
#include "Processing/Media/MediaTypes.h"

namespace bc {

ExportServices realExportServices() {
    ExportServices services;
    services.prepare = [](const std::filesystem::path& source, std::optional<std::int32_t> trackID,
                          const CancellationCheck& check) { return MediaService::shared().prepare(source, trackID, check); };
    services.exportRecording = [](const PreparedMedia& prepared, const ExportRequest& request,
                                  const ProcessingProgressCallback& progress, const CancellationCheck& check) {
        MediaService::shared().exportRecording(prepared, request.destination, request.weights, request.model,
                                               request.amount, request.polish, request.video, request.opusQuality,
                                               progress, check);
    };
    return services;
}

}  // namespace bc
