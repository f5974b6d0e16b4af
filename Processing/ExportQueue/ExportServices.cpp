#include "Processing/ExportQueue/ExportQueue.h"

#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Media/MediaTypes.h"

namespace bc {

namespace {

// Exports run one after another, so one thread does them all. On the shared
// pool consecutive jobs land on different threads, and each thread's malloc
// arena keeps an export's peak of freed buffers: memory grew with every new
// thread a batch reached.
WorkerPool& exportThread() {
    static WorkerPool pool(1, "exports");
    return pool;
}

void exportThrough(const MediaService& media, EnhancementService& enhancement, const PreparedMedia& prepared,
                   const ExportRequest& request, const ProcessingProgressCallback& progress, const CancellationCheck& check) {
    const ExportSettings settings{request.destination, request.weights, request.model, request.amount,
                                  request.polish, request.video, request.opusQuality, progress};
    MediaExport(media, enhancement).run(prepared, settings, check);
}

}  // namespace

ExportServices realExportServices() {
    ExportServices services;
    services.pool = &exportThread();
    // The shared services are reached when the first export runs, not before.
    services.prepare = [](const std::filesystem::path& source, std::optional<std::int32_t> trackID,
                          const CancellationCheck& check) { return MediaService::shared().prepare(source, trackID, check); };
    services.exportRecording = [](const PreparedMedia& prepared, const ExportRequest& request,
                                  const ProcessingProgressCallback& progress, const CancellationCheck& check) {
        exportThrough(MediaService::shared(), EnhancementService::shared(), prepared, request, progress, check);
    };
    return services;
}

ExportServices exportServicesOver(const MediaService& media, EnhancementService& enhancement) {
    ExportServices services;
    services.prepare = [&media](const std::filesystem::path& source, std::optional<std::int32_t> trackID,
                                const CancellationCheck& check) { return media.prepare(source, trackID, check); };
    services.exportRecording = [&media, &enhancement](const PreparedMedia& prepared, const ExportRequest& request,
                                                      const ProcessingProgressCallback& progress,
                                                      const CancellationCheck& check) {
        exportThrough(media, enhancement, prepared, request, progress, check);
    };
    return services;
}

}  // namespace bc
