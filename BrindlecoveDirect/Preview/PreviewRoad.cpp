/*
 * Chains the preview's blocking service calls into coroutines that hand each call to the worker
 * pool and resume with its result. Cleaning runs source check, enhancement and opening in that
 * order, and a throw in one keeps the later ones from starting. There is no shared state: each
 * closure holds its own copies of the service function, path, key and model, so it does not depend
 * on the caller's locals. Cleaned, polished and original audio come back as block sources.
 */
#include "BrindlecoveDirect/Preview/PreviewRoad.h"

#include <utility>

#include "platform/concurrency/RunBlocking.h"

namespace bc::preview {

namespace {

// The check returns nothing, so it can refuse a changed source only by throwing, which ends the
// awaiting coroutine too.
Task<void> checkSource(std::function<void(const PreparedMedia&)> check, std::shared_ptr<PreparedMedia> prepared) {
    auto checking = runBlocking([check, prepared] { check(*prepared); });
    co_await checking;
}

}  // namespace

Task<CleanedAudio> cleanPrepared(PreviewServices services, std::shared_ptr<PreparedMedia> prepared,
                                 SpeechModel model, CleaningSteps steps) {
    auto checking = checkSource(services.checkSource, prepared);
    co_await std::move(checking);
    // Asked only after the source check has passed, and outside the pool closure, so the session's
    // callback does not run on a worker.
    const auto [weights, progress] = steps.begins();
    const auto prepareEnhanced = services.prepareEnhanced;
    const auto pcm = prepared->pcm();
    const auto key = prepared->cacheKey();
    auto cleaning = runBlocking([prepareEnhanced, pcm, weights, model, key, progress](const CancellationCheck& check) {
        prepareEnhanced(pcm, weights, model, key, progress, check);
    });
    co_await cleaning;
    // A cancellation that arrives as the cleaning finishes stops here, before the session is told
    // of a further step.
    checkCancellation();
    steps.checking();
    const auto openCleaned = services.openCleaned;
    auto opening = runBlocking(
        [openCleaned, pcm, key, model](const CancellationCheck& check) { return openCleaned(pcm, key, model, check); });
    auto opened = co_await opening;
    co_return CleanedAudio{opened.first, opened.second};
}

Task<PolishedAudio> polishCleaned(PreviewServices services, std::shared_ptr<PreparedMedia> prepared,
                                  SpeechModel model, std::shared_ptr<AudioBlockSource> cleaned,
                                  PolishSettings settings, ProgressCallback progress) {
    const auto polish = services.polish;
    const auto pcm = prepared->pcm();
    const auto key = prepared->cacheKey();
    // The source is not checked again here: polish works from the cleaned audio and the decoded
    // copy already in hand.
    auto planning = runBlocking([polish, cleaned, pcm, key, model, settings, progress](const CancellationCheck& check) {
        return polish(cleaned, pcm, key, model, settings, progress, check);
    });
    auto result = co_await planning;
    const auto& report = result.report;
    // The three energies are lifted out of the report so that polished audio carries the same
    // measure as cleaned audio.
    co_return PolishedAudio{result.source, {report.originalEnergy, report.polishedEnergy, report.crossEnergy}, report};
}

Task<std::shared_ptr<AudioBlockSource>> loadCleaned(PreviewServices services,
                                                    std::shared_ptr<PreparedMedia> prepared, SpeechModel model) {
    auto checking = checkSource(services.checkSource, prepared);
    co_await std::move(checking);
    const auto load = services.loadCleanedSource;
    const auto pcm = prepared->pcm();
    const auto key = prepared->cacheKey();
    // The loader takes no cancellation check, so it cannot be interrupted from within once it
    // runs.
    auto loading = runBlocking([load, pcm, key, model] { return load(pcm, key, model); });
    auto cleaned = co_await loading;
    co_return cleaned;
}

Task<std::shared_ptr<AudioBlockSource>> openOriginal(PreviewServices services,
                                                     std::shared_ptr<PreparedMedia> prepared) {
    const auto open = services.openOriginal;
    const auto pcm = prepared->pcm();
    auto opening = runBlocking([open, pcm] { return open(pcm); });
    auto original = co_await opening;
    co_return original;
}

}  // namespace bc::preview
