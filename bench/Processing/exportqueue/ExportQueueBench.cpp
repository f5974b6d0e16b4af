// Exports 20 generated 15 s speech recordings with the fast model, first one
// by one (prepare + export, warm engine), then as one export-queue batch, and
// compares the two. Needs the build's fast pack, espeak-ng and sox.
//
//   processing_exportqueue_bench
//
// Prints `name: value` lines, the batch/singles ratio last.
#include <QObject>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Media/MediaTypes.h"
#include "platform/concurrency/Executor.h"
#include "platform/fs/TemporaryFolder.h"

namespace {

using Clock = std::chrono::steady_clock;
// The queue part below takes its second memory reading when the completed count reaches this
// number.
constexpr int kRecordings = 20;
// Serves both as the length sox trims each recording to and as the duration stated in the queue
// requests, so the two agree.
constexpr int kSeconds = 15;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The second field of statm is the resident size in pages; the first is read only to get past it.
// For example, 25600 pages of 4096 bytes come to 100 MiB.
double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The sentences go into a shell command between single quotes, so none may contain an apostrophe.
const char* const kSentences[] = {
    "The morning train was late again, so we walked along the river and talked about the garden.",
    "Please remember to water the tomatoes before the afternoon sun gets too strong for them.",
    "Our recording starts with a short introduction and then moves on to the weekly news.",
    "The bakery on the corner sells bread that is still warm when the doors open at seven.",
    "A quiet room makes every voice sound clearer, but a little noise is hard to avoid.",
};

// The sentence, the speaking rate and the spoken number all follow from the index: 7 gives the
// third sentence at rate 157. Since `repeat 6` plays the speech seven times in all, it must last
// at least about 2.2 s to fill 15 s. Returns false as soon as either command fails, and sox is not
// started after a failed espeak-ng.
bool makeRecording(const std::filesystem::path& folder, int index, const std::filesystem::path& output) {
    const auto speech = folder / ("speech" + std::to_string(index) + ".wav");
    const std::string text = std::string(kSentences[index % 5]) + " This is recording number " + std::to_string(index) + ".";
    const std::string speak = "espeak-ng -v en-us -s " + std::to_string(150 + index) + " -w " + quoted(speech) + " '" +
                              text + "' > /dev/null 2>&1";
    // Looped to exactly 15 s at 48 kHz, with a little noise for the model to remove.
    const std::string shape = "sox " + quoted(speech) + " -r 48000 -c 1 -b 16 " + quoted(output) +
                              " repeat 6 trim 0 " + std::to_string(kSeconds) + " > /dev/null 2>&1";
    return std::system(speak.c_str()) == 0 && std::system(shape.c_str()) == 0;
}

// Counts the direct entries of `root` whose name starts with "Vesk"; searching from position 0
// with rfind can match only at the start. The folder must exist, or the iterator throws.
std::size_t foldersLeft(const std::filesystem::path& root) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root))
        if (entry.path().filename().string().rfind("Vesk", 0) == 0) ++count;
    return count;
}

}  // namespace

int main() {
    const std::filesystem::path pack = std::filesystem::path(BRINDLECOVE_BINARY_DIR) / "resources/Models/fast.pack";
    if (!std::filesystem::exists(pack)) {
        std::printf("exportqueue_bench: skipped (no fast pack)\n");
        return 0;
    }
    // Created before TMPDIR is changed, so this folder itself lies in the usual temporary place
    // while later ones can go inside it.
    auto scratch = bc::fs::TemporaryFolder::create("exportqueue-bench-");
    // Temporary folders and caches of this run stay inside the scratch folder.
    std::filesystem::create_directories(scratch.path() / "tmp");
    ::setenv("TMPDIR", (scratch.path() / "tmp").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (scratch.path() / "cache").c_str(), 1);

    std::vector<std::filesystem::path> recordings;
    for (int i = 0; i < kRecordings; ++i) {
        const auto path = scratch.path() / ("talk" + std::to_string(i) + ".wav");
        // A failed command ends the run as skipped with status 0, so a machine lacking the tools
        // does not count as a failure.
        if (!makeRecording(scratch.path(), i, path)) {
            std::printf("exportqueue_bench: skipped (espeak-ng or sox missing)\n");
            return 0;
        }
        recordings.push_back(path);
    }

    // The shared services are first asked for after the setenv calls above, so a lookup of those
    // variables made from here on sees the scratch folder.
    auto& media = bc::MediaService::shared();
    auto& enhancement = bc::EnhancementService::shared();
    // Both ways of exporting take model, amount and polish from this one request, which keeps the
    // comparison fair. Source and destination are filled in for each job.
    bc::ExportRequest base;
    base.weights = pack;
    base.model = bc::SpeechModel::fast;
    base.amount = 1.0f;
    base.polish.enabled = true;
    base.duration = kSeconds;
    base.channels = 1;
    // Prepares and exports one file on the calling thread, so the time around a call covers the
    // whole job. The settings are given by position and must stay in the order of the fields of
    // ExportSettings.
    const auto exportOne = [&](const std::filesystem::path& source, const std::filesystem::path& destination) {
        const auto prepared = media.prepare(source, std::nullopt);
        const bc::ExportSettings settings{destination, pack, base.model, base.amount, base.polish, false,
                                          base.opusQuality, [](const bc::ProcessingProgress&) {}};
        bc::MediaExport(media, enhancement).run(*prepared, settings);
    };

    // Warm the engine, then one by one from an empty cache.
    std::filesystem::create_directories(scratch.path() / "warm");
    // One untimed export takes the one-off start-up costs, which would otherwise all land on the
    // first timed recording.
    exportOne(recordings[0], scratch.path() / "warm" / "warm.wav");
    // The warm-up used recording 0, which is also the first one timed, so its cached result has to
    // go.
    enhancement.clearCache();
    std::filesystem::create_directories(scratch.path() / "singles");
    // Sum of the separate times, each covering prepare and export; nothing between two recordings
    // is counted.
    double singles = 0;
    for (int i = 0; i < kRecordings; ++i) {
        const auto start = Clock::now();
        exportOne(recordings[static_cast<std::size_t>(i)],
                  scratch.path() / "singles" / ("talk" + std::to_string(i) + "_clean.wav"));
        singles += seconds(Clock::now() - start);
    }

    // The same through the queue, from an empty cache again.
    enhancement.clearCache();
    std::filesystem::create_directories(scratch.path() / "batch");
    // Declared before the queue that refers to it, so it is destroyed after the queue.
    bc::ManualExecutor executor;
    bc::ExportQueue queue(executor);
    double rssAfter2 = 0, rssAfter20 = 0;
    int completed = 0;
    // Connected before the first enqueue so that no change is missed. The signal also comes for
    // other changes, so a job counts only once it is completed and its access list is empty.
    QObject::connect(&queue, &bc::ExportQueue::jobChanged, [&](const QUuid& id) {
        const auto job = queue.job(id);
        if (!job || job->state() != bc::ExportJob::State::completed || job->access().size() != 0) return;
        ++completed;
        // The baseline is taken after the second job rather than at the start, so memory that the
        // first two jobs take and keep is not reported as growth.
        if (completed == 2) rssAfter2 = residentMiB();
        if (completed == kRecordings) rssAfter20 = residentMiB();
    });
    // Enqueuing is inside the measured time, as the batch may begin work before the last request
    // is in.
    const auto start = Clock::now();
    for (int i = 0; i < kRecordings; ++i) {
        auto request = base;
        request.source = recordings[static_cast<std::size_t>(i)];
        request.destination = scratch.path() / "batch" / ("talk" + std::to_string(i) + "_clean.wav");
        queue.enqueue(request);
    }
    // Drives the queue's work from this thread and returns once the queue no longer runs, which
    // ends the batch time.
    executor.runUntil([&] { return !queue.isRunning(); });
    const double batch = seconds(Clock::now() - start);

    std::printf("recordings: %d\n", kRecordings);
    std::printf("batch_completed: %d\n", queue.completedJobs());
    std::printf("batch_failed: %d\n", queue.failedJobs());
    // Job errors are reported as lines only; the exit status stays 0.
    for (const auto& job : queue.jobs())
        if (job->error()) std::printf("batch_error: %s\n", job->error()->c_str());
    std::printf("audio_seconds: %d\n", kRecordings * kSeconds);
    std::printf("singles_sum_seconds: %.2f\n", singles);
    std::printf("batch_seconds: %.2f\n", batch);
    std::printf("rss_mib_after_job2: %.1f\n", rssAfter2);
    std::printf("rss_mib_after_job20: %.1f\n", rssAfter20);
    // Meaningful when all 20 jobs were counted: a reading that was never taken is still 0.
    std::printf("rss_growth_mib: %.1f\n", rssAfter20 - rssAfter2);
    // Has to be counted before main returns, because the scratch folder goes away with its object.
    std::printf("temporary_folders_left: %zu\n", foldersLeft(scratch.path() / "tmp"));
    // Below 1 the queue is faster: 30 s against 40 s of singles prints 0.750.
    std::printf("batch_over_singles: %.3f\n", singles > 0 ? batch / singles : 0.0);
    return 0;
}
