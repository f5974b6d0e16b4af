/*
 * Runs the long preview jobs: loading a recording with its cleaned audio, adding another model's
 * rendition, and adding voice polish. Each job goes through start, which stops the previous one,
 * takes a new generation and spawns the operation under run, where cancellations and failures end.
 * The operations clean first and polish second, put the results in the player, then write the
 * reports and the ready line through the host. All visible state stays in the host, so after a
 * wait a job compares its generation with the host's before it publishes, and a job that was
 * replaced falls silent.
 */
#include "BrindlecoveDirect/Preview/PreviewWork.h"

#include <exception>
#include <fmt/format.h>
#include <utility>

#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/PolishTexts.h"
#include "BrindlecoveDirect/Preview/StatusLine.h"
#include "BrindlecoveDirect/Preview/PreviewTexts.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "Processing/Polish/PolishMix.h"
#include "platform/errors/Failure.h"

namespace bc::preview {

namespace T = texts;
using Line = StatusLine::Kind;

namespace {

// The polished rendition plays its blend with the original at the gain the
// export gives it, so what is heard is what the report says and the file has.
playback::PlaybackVariant polishedVariant(SpeechModel model, const PolishReport& report) {
    // The report is captured by copy, so the gain function still works after the result it came
    // from has been moved or destroyed. The gain is worked out per blend amount rather than once,
    // because it changes with the mix.
    return playback::PlaybackVariant{model, true, [report](float amount) { return mixGainDB(report, amount); }};
}

}  // namespace

using Stage = ProcessingProgress::Stage;

// Gives null when the handle is gone or when the destructor has cleared the pointer in it. Posted
// progress calls go through here instead of capturing the object, since they can run after it was
// destroyed.
PreviewWork* PreviewWork::workOf(const std::weak_ptr<PreviewWork*>& weak) {
    const auto strong = weak.lock();
    return strong ? *strong : nullptr;
}

// self_ is a shared cell holding a plain pointer to this object. Callbacks keep weak references to
// the cell, so they neither own the object nor prolong its life.
PreviewWork::PreviewWork(PreviewWorkHost& host, Parts parts)
    : host_(host), parts_(parts), self_(std::make_shared<PreviewWork*>(this)) {}

PreviewWork::~PreviewWork() { *self_ = nullptr; }

// Shared entry of every job. Callers that want to resume playback must read the player's state
// before calling, because the pause below loses it.
void PreviewWork::start(std::string failureText, std::optional<SpeechModel> fallback,
                        std::function<Task<void>(QUuid)> operation) {
    host_.announceWorkStarted();
    host_.cancelWork();
    parts_.playback.pause();
    host_.statusLine().acknowledge();
    host_.statusLine().clearFailure();
    // Progress and the canceling flag are reset before the task exists, so the new job doesn't
    // show what the previous one left behind. The preparing flag must be up as well, since
    // progress reports are ignored without it.
    host_.setProgress(Stage::preparing, 0);
    host_.setCancelingPreview(false);
    host_.setPreparing(true);
    // From here the replaced job no longer counts as current. When its cancellation arrives in
    // run, it changes neither the model nor the status line, so "Canceled." appears only for a job
    // that was stopped without a successor.
    host_.newGeneration();
    // Copied, because the host returns a reference to the field that the next start will change.
    const QUuid generation = host_.generation();
    // The closure hands its values to run as by-value parameters, which puts them in the
    // coroutine's own frame for as long as the job lasts.
    hold(spawn(parts_.executor, [this, failureText = std::move(failureText), fallback, operation = std::move(operation),
                               generation] { return run(failureText, fallback, operation, generation); }));
}

void PreviewWork::hold(TaskHandle<void> task) { host_.holdWork(std::move(task)); }

Task<void> PreviewWork::run(std::string failureText, std::optional<SpeechModel> fallback,
                                   std::function<Task<void>(QUuid)> operation, QUuid generation) {
    try {
        // The operations are lambda coroutines, which read their captures from the closure and not
        // from their own frame. The closure must therefore outlive the wait, and does so as a
        // parameter of this coroutine.
        auto running = operation(generation);
        co_await std::move(running);
    } catch (const CancellationError&) {
        if (current(generation)) {
            // A model choice that didn't succeed is taken back: with Enhance active and Fast as
            // fallback, a cancel makes Fast active again. Without a fallback the active model
            // stays.
            if (fallback && *fallback != host_.activeModel()) host_.setActiveModel(*fallback);
            host_.setPreparing(false);
            host_.statusLine().say(Line::notice, std::string(T::canceled));
        }
    } catch (...) {
        const auto error = std::current_exception();
        if (current(generation)) {
            if (fallback && *fallback != host_.activeModel()) host_.setActiveModel(*fallback);
            host_.setPreparing(false);
            host_.statusLine().fail(describeFailure(error), failureText);
        }
    }
}

// Fills the player from scratch for a recording, unlike install, which adds renditions to what is
// already loaded.
Task<void> PreviewWork::loadPrepared(std::shared_ptr<PreparedMedia> prepared, QUuid generation) {
    // The question looks at the disk again, so the download state follows
    // an install removed behind its back.
    if (host_.activeModel() == SpeechModel::enhance && !parts_.models.recheckEnhanceInstalled())
        host_.setActiveModel(parts_.models.fallback());
    // Read once, after the possible switch above, and used throughout. The active model can change
    // during the waits, and the audio, its variant and its report must all belong to the same
    // model.
    const SpeechModel model = host_.activeModel();
    auto preparing = prepareModel(prepared, model, generation);
    auto result = co_await std::move(preparing);
    checkCancellation();
    if (!current(generation)) co_return;

    auto opening = openOriginal(parts_.services, prepared);
    auto original = co_await std::move(opening);
    std::optional<std::filesystem::path> video;
    if (prepared->info().hasPlayableVideo()) video = prepared->info().url;

    // A superseded load leaves nothing of its recording in the player, unless
    // newer work has loaded the player since (its load replaced this one).
    const auto mine = ++playerLoads_;
    // Example: this load took number 4. If newer work is still cleaning, the counter is still 4
    // and the player is emptied; if newer work has begun its own load, the counter is 5 and the
    // player is left alone.
    const auto superseded = [&] {
        if (current(generation)) return false;
        if (playerLoads_ == mine) parts_.playback.unload();
        return true;
    };
    auto loading = parts_.playback.load(original, result.cleaned.source, model, result.cleaned.energy, video);
    co_await std::move(loading);
    if (superseded()) co_return;
    // Reports of the previous recording are dropped only after the check, so a superseded load
    // can't wipe those of newer work.
    host_.setPolishReports({});
    if (result.polished) {
        auto adding = parts_.playback.add(polishedVariant(model, result.polished->report), result.polished->source,
                                         result.polished->energy);
        co_await std::move(adding);
        if (superseded()) co_return;
        auto reports = host_.polishReports();
        reports[model] = result.polished->report;
        host_.setPolishReports(std::move(reports));
    }
    // The setting is read again here because prepareModel switches it off when polishing fails.
    parts_.playback.setPolish(host_.polishSettings().enabled);
    host_.setPreparing(false);
    host_.statusLine().sayReadyToPlay(result.polished ? host_.readyText() : std::string(T::readyPlain));
    host_.announceWorkReady();
}

// Cleans the recording and, if polish is on, polishes it. A cleaning failure ends the job, while a
// polish failure only leaves the polished part empty, so the cleaned audio can still be played.
Task<PreviewWork::PreparedModel> PreviewWork::prepareModel(std::shared_ptr<PreparedMedia> prepared,
                                                                 SpeechModel model, QUuid generation) {
    CleaningSteps steps;
    steps.begins = [this, model, generation] {
        // Taken inside the callback, so each cleaning that begins measures its pace from its own
        // start and not from that of an earlier attempt.
        const auto start = parts_.clock.now();
        if (current(generation))
            host_.statusLine().say(Line::progress,
                                parts_.queue.hasPendingWork()
                                    ? fmt::format(T::cleaningAlongsideExport, models::modelShortName(model))
                                    : fmt::format(T::cleaningWith, models::modelShortName(model)));
        const std::weak_ptr<PreviewWork*> weak = self_;
        MainExecutor* executor = &parts_.executor;
        // The callback only copies the report and posts it. The object is looked up inside the
        // posted call, on the executor where the session lives, so the lookup and the update
        // happen in one turn.
        ProcessingProgressCallback progress = [weak, executor, generation, model,
                                               start](const ProcessingProgress& report) {
            executor->post([weak, generation, model, start, report] {
                if (auto* work = workOf(weak)) work->reportCleaning(generation, model, start, report);
            });
        };
        return CleaningStart{parts_.models.location(model), std::move(progress)};
    };
    steps.checking = [this, generation] {
        if (current(generation)) host_.statusLine().say(Line::progress, std::string(T::checkingCleaned));
    };
    auto cleaning = cleanPrepared(parts_.services, prepared, model, steps);
    auto cleaned = co_await std::move(cleaning);
    PreparedModel result{std::move(cleaned), std::nullopt};
    checkCancellation();
    try {
        // Damage the planning finds in the cleaned audio (a chunk changed on
        // disk since it was checked) is cleaned again, as an export does,
        // and the polish planned once more.
        bool damaged = false;
        // The repair can't be done in the handler itself, because C++ forbids co_await inside a
        // catch block. The handler sets a flag, and the work follows after it.
        try {
            auto polishing = polish(prepared, model, result.cleaned.source, generation);
            result.polished = co_await std::move(polishing);
        } catch (const AudioFailure& failure) {
            // Other audio failures pass on to the outer handler, which gives up the polish.
            if (failure.kind() != AudioFailure::Kind::invalidOutput) throw;
            damaged = true;
        }
        if (damaged) {
            auto again = cleanPrepared(parts_.services, prepared, model, steps);
            result.cleaned = co_await std::move(again);
            checkCancellation();
            // There is one retry only: if this attempt reports invalid output too, the outer
            // handler takes it.
            auto polishing = polish(prepared, model, result.cleaned.source, generation);
            result.polished = co_await std::move(polishing);
        }
    } catch (const CancellationError&) {
        // Must be caught ahead of the general handler, or a cancel would count as a polish failure
        // and switch the user's setting off.
        throw CancellationError();
    } catch (...) {
        const auto error = std::current_exception();
        if (current(generation)) {
            auto settings = host_.polishSettings();
            // With the setting off, later jobs skip polishing until it is enabled again, instead
            // of running into the same failure for each recording.
            settings.enabled = false;
            host_.setPolishSettings(settings);
            parts_.playback.setPolish(false);
            host_.statusLine().fail(fmt::format(T::polishFallback, describeFailure(error)));
        }
    }
    co_return result;
}

Task<std::optional<PolishedAudio>> PreviewWork::polish(std::shared_ptr<PreparedMedia> prepared, SpeechModel model,
                                                          std::shared_ptr<AudioBlockSource> cleaned,
                                                          QUuid generation) {
    // An empty result means polish is off. Failures leave as exceptions, so callers can tell the
    // two apart.
    if (!host_.polishSettings().enabled) co_return std::nullopt;
    // The stage turns with the status line, so the banner and the bar say
    // polishing from the start and not only from the first progress report.
    if (current(generation)) {
        host_.setProgress(Stage::polishing, 0);
        host_.statusLine().say(Line::progress, polishingWithText(host_.polishSettings().strength));
    }
    const auto start = parts_.clock.now();
    const std::weak_ptr<PreviewWork*> weak = self_;
    MainExecutor* executor = &parts_.executor;
    ProgressCallback progress = [weak, executor, generation, start](double fraction) {
        executor->post([weak, generation, start, fraction] {
            if (auto* work = workOf(weak)) work->reportPolishing(generation, start, fraction);
        });
    };
    auto polishing = polishCleaned(parts_.services, prepared, model, cleaned, host_.polishSettings(), std::move(progress));
    auto polished = co_await std::move(polishing);
    co_return polished;
}

void PreviewWork::reportCleaning(const QUuid& generation, SpeechModel model, Clock::Duration start,
                                    ProcessingProgress report) {
    // Reports are posted, so one can arrive after its job was replaced, finished or cancelled.
    // Letting it through would overwrite the newer status, such as the canceling line.
    if (!current(generation) || !host_.isPreparing() || !host_.work() || host_.work()->isCancelled()) return;
    host_.setProgress(report.stage, report.fraction);
    // Other stages move the progress but have no sentence with a percentage here.
    if (report.stage != Stage::enhancing) return;
    const double elapsed = std::chrono::duration<double>(parts_.clock.now() - start).count();
    // Example: resumed from 0.4, now at 0.5 after 30 seconds. A tenth took 30 seconds, so the
    // remaining half needs 150, shown as "about 3 min left".
    host_.statusLine().say(Line::progress, cleaningProgressText(model, report.fraction, elapsed, report.resumedFrom));
}

// Polishing has no resume point, so its pace counts from zero: 0.25 done after 60 seconds leaves
// 180 seconds, shown as "about 3 min left".
void PreviewWork::reportPolishing(const QUuid& generation, Clock::Duration start, double fraction) {
    if (!current(generation) || !host_.isPreparing()) return;
    host_.setProgress(Stage::polishing, fraction);
    const double elapsed = std::chrono::duration<double>(parts_.clock.now() - start).count();
    host_.statusLine().say(Line::progress, polishProgressText(fraction, elapsed));
}

Task<void> PreviewWork::install(PreparedModel result, SpeechModel model) {
    auto addingPlain = parts_.playback.add(playback::PlaybackVariant{model, false, {}}, result.cleaned.source, result.cleaned.energy);
    co_await std::move(addingPlain);
    auto reports = host_.polishReports();
    if (!result.polished) {
        // Without a new polished rendition, an older one of this model must go along with its
        // report; otherwise the player would offer polish that doesn't belong to the audio just
        // added.
        parts_.playback.dropPolished(model);
        reports.erase(model);
    } else {
        auto addingPolished =
            parts_.playback.add(polishedVariant(model, result.polished->report), result.polished->source,
                                         result.polished->energy);
        co_await std::move(addingPolished);
        reports[model] = result.polished->report;
    }
    host_.setPolishReports(std::move(reports));
}

void PreviewWork::cleanForPreview(SpeechModel model, std::shared_ptr<PreparedMedia> prepared,
                                     std::optional<SpeechModel> fallback) {
    // A player that is still starting counts as playing, so a press of play just before the model
    // change isn't lost.
    const bool wasPlaying = parts_.playback.isPlaying() || parts_.playback.isStarting();
    host_.statusLine().say(Line::progress, fmt::format(T::preparingResult, models::modelShortName(model)));
    start(fmt::format(T::couldntProcessWith, models::modelShortName(model)), fallback,
              [this, model, prepared, wasPlaying](QUuid generation) -> Task<void> {
                  auto preparing = prepareModel(prepared, model, generation);
                  auto result = co_await std::move(preparing);
                  checkCancellation();
                  if (!current(generation)) co_return;
                  auto installing = install(std::move(result), model);
                  co_await std::move(installing);
                  checkCancellation();
                  if (!current(generation)) co_return;
                  // The player switches only once the renditions are in it, so the selected model
                  // has audio to play.
                  parts_.playback.selectModel(model);
                  host_.setPreparing(false);
                  host_.statusLine().say(Line::ready, fmt::format(T::modelReadyToCompare, models::modelShortName(model)));
                  if (wasPlaying) parts_.playback.play();
                  host_.announceWorkReady();
              });
}

// Ends a polish job that has nothing to add. It checks the generation itself, because its caller
// comes here before making its own checks.
void PreviewWork::closeUnpolished(const QUuid& generation, bool wasPlaying) {
    if (!current(generation)) return;
    host_.setPreparing(false);
    host_.statusLine().sayReadyToPlay(std::string(T::readyPlain));
    if (wasPlaying) parts_.playback.play();
    host_.announceWorkReady();
}

// Works from the active model's existing cleaned audio, so no cleaning runs. There is no fallback,
// as the model doesn't change.
void PreviewWork::applyPolish(std::shared_ptr<PreparedMedia> prepared) {
    const SpeechModel model = host_.activeModel();
    const bool wasPlaying = parts_.playback.isPlaying() || parts_.playback.isStarting();
    host_.statusLine().say(Line::progress, std::string(T::applyingPolish));
    start(std::string(T::polishFailed), std::nullopt,
              [this, model, prepared, wasPlaying](QUuid generation) -> Task<void> {
                  auto loading = loadCleaned(parts_.services, prepared, model);
                  auto cleaned = co_await std::move(loading);
                  auto polishing = polish(prepared, model, cleaned, generation);
                  auto polished = co_await std::move(polishing);
                  // Switched off meanwhile: the preview stays as it is.
                  if (!polished || !host_.polishSettings().enabled) {
                      // Covers both cases: polish was off before planning began, which gives an
                      // empty result, or it was switched off while planning ran, which leaves a
                      // result that is discarded.
                      closeUnpolished(generation, wasPlaying);
                      co_return;
                  }
                  checkCancellation();
                  if (!current(generation)) co_return;
                  auto adding = parts_.playback.add(polishedVariant(model, polished->report), polished->source, polished->energy);
                  co_await std::move(adding);
                  checkCancellation();
                  if (!current(generation)) co_return;
                  // Stored before the ready line is composed, because the figures in that line
                  // come from the active model's report.
                  auto reports = host_.polishReports();
                  reports[model] = polished->report;
                  host_.setPolishReports(std::move(reports));
                  parts_.playback.setPolish(true);
                  host_.setPreparing(false);
                  host_.statusLine().say(Line::ready, fmt::format(T::polishApplied, polishFigures(*host_.activePolishReport())));
                  if (wasPlaying) parts_.playback.play();
                  host_.announceWorkReady();
              });
}

}  // namespace bc::preview
