#include "BrindlecoveDirect/Preview/PreviewWork.h"

#include <exception>
#include <fmt/format.h>
#include <utility>

#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/PolishTexts.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Preview/PreviewTexts.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "Processing/Polish/PolishMix.h"
#include "platform/errors/Failure.h"

namespace bc::preview {

namespace T = texts;

namespace {

// The polished rendition plays its blend with the original at the gain the
// export gives it, so what is heard is what the report says and the file has.
playback::PlaybackVariant polishedVariant(SpeechModel model, const PolishReport& report) {
    return playback::PlaybackVariant{model, true, [report](float amount) { return mixGainDB(report, amount); }};
}

}  // namespace

using Stage = ProcessingProgress::Stage;

PreviewWork* PreviewWork::workOf(const std::weak_ptr<PreviewSession*>& weak) {
    const auto strong = weak.lock();
    return strong && *strong ? (*strong)->worker_.get() : nullptr;
}

PreviewWork::PreviewWork(PreviewSession& session) : s_(session) {}

void PreviewWork::start(std::string failureText, std::optional<SpeechModel> fallback,
                        std::function<Task<void>(QUuid)> operation) {
    emit s_.workStarted();
    s_.cancelWork();
    s_.playback_.pause();
    s_.setFailure(std::nullopt);
    s_.setProgress(Stage::preparing, 0);
    s_.setCancelingPreview(false);
    s_.setPreparing(true);
    s_.newGeneration();
    const QUuid generation = s_.generation_;
    hold(spawn(s_.executor_, [this, failureText = std::move(failureText), fallback, operation = std::move(operation),
                               generation] { return run(failureText, fallback, operation, generation); }));
}

void PreviewWork::hold(TaskHandle<void> task) {
    s_.work_ = std::move(task);
    emit s_.changed(PreviewSession::Field::work);
}

Task<void> PreviewWork::run(std::string failureText, std::optional<SpeechModel> fallback,
                                   std::function<Task<void>(QUuid)> operation, QUuid generation) {
    try {
        auto running = operation(generation);
        co_await std::move(running);
    } catch (const CancellationError&) {
        if (s_.current(generation)) {
            if (fallback && *fallback != s_.activeModel_) s_.setActiveModel(*fallback);
            s_.setPreparing(false);
            s_.setStatus(std::string(T::canceled));
        }
    } catch (...) {
        const auto error = std::current_exception();
        if (s_.current(generation)) {
            if (fallback && *fallback != s_.activeModel_) s_.setActiveModel(*fallback);
            s_.setPreparing(false);
            s_.setFailure(describeFailure(error));
            s_.setStatus(failureText);
        }
    }
}

Task<void> PreviewWork::loadPrepared(std::shared_ptr<PreparedMedia> prepared, QUuid generation) {
    // The question looks at the disk again, so the download state follows
    // an install removed behind its back.
    if (s_.activeModel_ == SpeechModel::enhance && !s_.models_.enhanceInstalled())
        s_.setActiveModel(s_.models_.fallback());
    const SpeechModel model = s_.activeModel_;
    auto preparing = prepareModel(prepared, model, generation);
    auto result = co_await std::move(preparing);
    checkCancellation();
    if (!s_.current(generation)) co_return;

    auto opening = openOriginal(s_.services_, prepared);
    auto original = co_await std::move(opening);
    std::optional<std::filesystem::path> video;
    if (prepared->info().hasPlayableVideo()) video = prepared->info().url;

    // A superseded load leaves nothing of its recording in the player, unless
    // newer work has loaded the player since (its load replaced this one).
    const auto mine = ++playerLoads_;
    const auto superseded = [&] {
        if (s_.current(generation)) return false;
        if (playerLoads_ == mine) s_.playback_.unload();
        return true;
    };
    auto loading = s_.playback_.load(original, result.cleaned.source, model, result.cleaned.energy, video);
    co_await std::move(loading);
    if (superseded()) co_return;
    s_.setPolishReports({});
    if (result.polished) {
        auto adding = s_.playback_.add(polishedVariant(model, result.polished->report), result.polished->source,
                                         result.polished->energy);
        co_await std::move(adding);
        if (superseded()) co_return;
        auto reports = s_.polishReports_;
        reports[model] = result.polished->report;
        s_.setPolishReports(std::move(reports));
    }
    s_.playback_.setPolish(s_.polishSettings_.enabled);
    s_.setPreparing(false);
    s_.setStatus(result.polished ? s_.readyText() : std::string(T::readyPlain));
    emit s_.workReady();
}

Task<PreviewWork::PreparedModel> PreviewWork::prepareModel(std::shared_ptr<PreparedMedia> prepared,
                                                                 SpeechModel model, QUuid generation) {
    CleaningSteps steps;
    steps.begins = [this, model, generation] {
        const auto start = s_.clock_.now();
        if (s_.current(generation))
            s_.setStatus(s_.queue_.hasPendingWork() ? fmt::format(T::cleaningAlongsideExport, models::modelShortName(model))
                                                    : fmt::format(T::cleaningWith, models::modelShortName(model)));
        const std::weak_ptr<PreviewSession*> weak = s_.self_;
        MainExecutor* executor = &s_.executor_;
        ProcessingProgressCallback progress = [weak, executor, generation, model,
                                               start](const ProcessingProgress& report) {
            executor->post([weak, generation, model, start, report] {
                if (auto* work = workOf(weak)) work->reportCleaning(generation, model, start, report);
            });
        };
        return CleaningStart{s_.models_.location(model), std::move(progress)};
    };
    steps.checking = [this, generation] {
        if (s_.current(generation)) s_.setStatus(std::string(T::checkingCleaned));
    };
    auto cleaning = cleanPrepared(s_.services_, prepared, model, std::move(steps));
    auto cleaned = co_await std::move(cleaning);
    PreparedModel result{std::move(cleaned), std::nullopt};
    checkCancellation();
    try {
        auto polishing = polish(prepared, model, result.cleaned.source, generation);
        result.polished = co_await std::move(polishing);
    } catch (const CancellationError&) {
        throw CancellationError();
    } catch (...) {
        const auto error = std::current_exception();
        if (s_.current(generation)) {
            auto settings = s_.polishSettings_;
            settings.enabled = false;
            s_.setPolishSettings(settings);
            s_.playback_.setPolish(false);
            s_.setFailure(fmt::format(T::polishFallback, describeFailure(error)));
        }
    }
    co_return result;
}

Task<std::optional<PolishedAudio>> PreviewWork::polish(std::shared_ptr<PreparedMedia> prepared, SpeechModel model,
                                                          std::shared_ptr<AudioBlockSource> cleaned,
                                                          QUuid generation) {
    if (!s_.polishSettings_.enabled) co_return std::nullopt;
    if (s_.current(generation)) s_.setStatus(polishingWithText(s_.polishSettings_.strength));
    const auto start = s_.clock_.now();
    const std::weak_ptr<PreviewSession*> weak = s_.self_;
    MainExecutor* executor = &s_.executor_;
    ProgressCallback progress = [weak, executor, generation, start](double fraction) {
        executor->post([weak, generation, start, fraction] {
            if (auto* work = workOf(weak)) work->reportPolishing(generation, start, fraction);
        });
    };
    auto polishing = polishCleaned(s_.services_, prepared, model, cleaned, s_.polishSettings_, std::move(progress));
    auto polished = co_await std::move(polishing);
    co_return polished;
}

void PreviewWork::reportCleaning(const QUuid& generation, SpeechModel model, Clock::Duration start,
                                    ProcessingProgress report) {
    if (!s_.current(generation) || !s_.isPreparing_ || !s_.work_ || s_.work_->isCancelled()) return;
    s_.setProgress(report.stage, report.fraction);
    if (report.stage != Stage::enhancing) return;
    const double elapsed = std::chrono::duration<double>(s_.clock_.now() - start).count();
    s_.setStatus(cleaningProgressText(model, report.fraction, elapsed));
}

void PreviewWork::reportPolishing(const QUuid& generation, Clock::Duration start, double fraction) {
    if (!s_.current(generation) || !s_.isPreparing_) return;
    s_.setProgress(Stage::polishing, fraction);
    const double elapsed = std::chrono::duration<double>(s_.clock_.now() - start).count();
    s_.setStatus(polishProgressText(fraction, elapsed));
}

Task<void> PreviewWork::install(PreparedModel result, SpeechModel model) {
    auto addingPlain = s_.playback_.add(playback::PlaybackVariant{model, false}, result.cleaned.source, result.cleaned.energy);
    co_await std::move(addingPlain);
    auto reports = s_.polishReports_;
    if (!result.polished) {
        s_.playback_.dropPolished(model);
        reports.erase(model);
    } else {
        auto addingPolished =
            s_.playback_.add(polishedVariant(model, result.polished->report), result.polished->source,
                                         result.polished->energy);
        co_await std::move(addingPolished);
        reports[model] = result.polished->report;
    }
    s_.setPolishReports(std::move(reports));
}

void PreviewWork::cleanForPreview(SpeechModel model, std::shared_ptr<PreparedMedia> prepared,
                                     std::optional<SpeechModel> fallback) {
    const bool wasPlaying = s_.playback_.isPlaying() || s_.playback_.isStarting();
    s_.setStatus(fmt::format(T::preparingResult, models::modelShortName(model)));
    start(fmt::format(T::couldntProcessWith, models::modelShortName(model)), fallback,
              [this, model, prepared, wasPlaying](QUuid generation) -> Task<void> {
                  auto preparing = prepareModel(prepared, model, generation);
                  auto result = co_await std::move(preparing);
                  checkCancellation();
                  if (!s_.current(generation)) co_return;
                  auto installing = install(std::move(result), model);
                  co_await std::move(installing);
                  checkCancellation();
                  if (!s_.current(generation)) co_return;
                  s_.playback_.selectModel(model);
                  s_.setPreparing(false);
                  s_.setStatus(fmt::format(T::modelReadyToCompare, models::modelShortName(model)));
                  if (wasPlaying) s_.playback_.play();
                  emit s_.workReady();
              });
}

void PreviewWork::closeUnpolished(const QUuid& generation, bool wasPlaying) {
    if (!s_.current(generation)) return;
    s_.setPreparing(false);
    s_.setStatus(std::string(T::readyPlain));
    if (wasPlaying) s_.playback_.play();
    emit s_.workReady();
}

void PreviewWork::applyPolish(std::shared_ptr<PreparedMedia> prepared) {
    const SpeechModel model = s_.activeModel_;
    const bool wasPlaying = s_.playback_.isPlaying() || s_.playback_.isStarting();
    s_.setStatus(std::string(T::applyingPolish));
    start(std::string(T::polishFailed), std::nullopt,
              [this, model, prepared, wasPlaying](QUuid generation) -> Task<void> {
                  auto loading = loadCleaned(s_.services_, prepared, model);
                  auto cleaned = co_await std::move(loading);
                  auto polishing = polish(prepared, model, cleaned, generation);
                  auto polished = co_await std::move(polishing);
                  // Switched off meanwhile: the preview stays as it is.
                  if (!polished || !s_.polishSettings_.enabled) {
                      closeUnpolished(generation, wasPlaying);
                      co_return;
                  }
                  checkCancellation();
                  if (!s_.current(generation)) co_return;
                  auto adding = s_.playback_.add(polishedVariant(model, polished->report), polished->source, polished->energy);
                  co_await std::move(adding);
                  checkCancellation();
                  if (!s_.current(generation)) co_return;
                  auto reports = s_.polishReports_;
                  reports[model] = polished->report;
                  s_.setPolishReports(std::move(reports));
                  s_.playback_.setPolish(true);
                  s_.setPreparing(false);
                  s_.setStatus(fmt::format(T::polishApplied, polishFigures(*s_.activePolishReport())));
                  if (wasPlaying) s_.playback_.play();
                  emit s_.workReady();
              });
}

}  // namespace bc::preview
