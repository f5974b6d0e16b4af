#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"

#include <QString>

#include <algorithm>
#include <cmath>
#include <exception>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "BrindlecoveDirect/Workspace/WorkspaceStrings.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Media/MediaTypes.h"
#include "engines/Enhance/EnhanceFailure.h"
#include "platform/concurrency/RunBlocking.h"
#include "platform/concurrency/Sleep.h"
#include "platform/desktop/Preferences.h"
#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"
#include "platform/text/Format.h"

namespace bc {

namespace S = WorkspaceStrings;
namespace K = PreferenceKeys;
using Stage = ProcessingProgress::Stage;

namespace {

std::string modelName(SpeechModel model) {
    switch (model) {
    case SpeechModel::studio: return "Studio";
    case SpeechModel::enhance: return "Enhance";
    case SpeechModel::fast: return "Fast";
    }
    return "Studio";
}

// How well a model stands in for another: one that runs, then one whose
// files a reinstall or a new build brings back, then one the build never had.
int rank(const ModelAvailability& availability) {
    switch (availability.kind) {
    case ModelAvailability::Kind::ready: return 3;
    case ModelAvailability::Kind::downloadable: return 2;
    case ModelAvailability::Kind::missing: return 1;
    case ModelAvailability::Kind::notInBuild: return 0;
    }
    return 0;
}

std::string strengthWord(PolishSettings::Strength strength) {
    std::string word(rawValue(strength));
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// A progress text with how long is left: nothing added below `threshold` or
// in the first four seconds.
std::string withTimeLeft(std::string text, double fraction, double elapsed, double threshold) {
    if (!(fraction < 1 && fraction >= threshold && elapsed >= 4)) return text;
    const double remaining = elapsed * (1 - fraction) / fraction;
    if (remaining < 60) return fmt::format(S::withTimeLeft, text, S::underAMinuteLeft);
    return fmt::format(S::withTimeLeft, text,
                       fmt::format(S::aboutMinutesLeft, formatInteger(static_cast<std::int64_t>(std::ceil(remaining / 60)))));
}

std::string percentOf(double fraction) {
    return formatInteger(static_cast<std::int64_t>(std::trunc(std::clamp(fraction, 0.0, 1.0) * 100)));
}

// The standardized path, as the queue and the batch compare sources.
std::filesystem::path standardized(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

// Same file for the batch's naming: canonical composition, lower case.
std::string destinationKey(const std::filesystem::path& path) {
    return QString::fromStdString(standardized(path).string())
        .normalized(QString::NormalizationForm_C)
        .toLower()
        .toStdString();
}

bool existsAt(const std::filesystem::path& path) { return fs::existsNoFollow(path); }

// The first free "<stem>_clean[ n].<ext>" in `folder`, also avoiding `taken`.
std::filesystem::path freeName(const std::filesystem::path& folder, const std::string& stem, const std::string& ext,
                               const std::set<std::string>* taken) {
    const std::string base = stem + "_clean";
    auto candidate = folder / (base + "." + ext);
    for (int n = 2; (taken && taken->count(destinationKey(candidate))) || existsAt(candidate); ++n)
        candidate = folder / (base + " " + formatInteger(n) + "." + ext);
    return candidate;
}

}  // namespace

// The model's private work: coroutines and helpers with access to its fields.
struct WorkspaceModel::Impl {
    template <class T>
    static void assign(WorkspaceModel& m, T& member, T value, Field field) {
        if (member == value) return;
        member = std::move(value);
        emit m.changed(field);
    }

    static void setStatus(WorkspaceModel& m, std::string text) { assign(m, m.status_, std::move(text), Field::status); }
    static void setFailure(WorkspaceModel& m, std::optional<std::string> text) {
        assign(m, m.failure_, std::move(text), Field::failure);
    }
    static void setPreparing(WorkspaceModel& m, bool preparing) {
        assign(m, m.isPreparing_, preparing, Field::isPreparing);
    }
    static void setActiveModel(WorkspaceModel& m, SpeechModel model) {
        if (m.activeModel_ == model) return;
        m.activeModel_ = model;
        emit m.changed(Field::activeModel);
    }
    static void setPrepared(WorkspaceModel& m, std::shared_ptr<PreparedMedia> prepared) {
        m.prepared_ = std::move(prepared);
        emit m.changed(Field::prepared);
    }
    static void setSelected(WorkspaceModel& m, std::optional<Path> selected) {
        assign(m, m.selected_, std::move(selected), Field::selected);
        updateCanTryExample(m);
    }
    static void updateCanTryExample(WorkspaceModel& m) {
        const auto example = m.services_.example ? m.services_.example() : std::nullopt;
        // Offered whenever the program holds it: also while it is the
        // selection or after it failed, to open it again.
        assign(m, m.canTryExample_, example.has_value(), Field::canTryExample);
    }
    static void newGeneration(WorkspaceModel& m) {
        m.generation_ = QUuid::createUuid();
        emit m.changed(Field::generation);
    }
    static void setWork(WorkspaceModel& m, std::optional<TaskHandle<void>> work) {
        m.work_ = std::move(work);
        emit m.changed(Field::work);
    }
    static void setIdleRelease(WorkspaceModel& m, std::optional<TaskHandle<void>> task) {
        m.idleRelease_ = std::move(task);
        emit m.changed(Field::idleRelease);
    }
    static void cancelIdleRelease(WorkspaceModel& m) {
        if (m.idleRelease_) m.idleRelease_->cancel();
    }
    static void cancelWork(WorkspaceModel& m) {
        if (m.work_) m.work_->cancel();
    }
    static void setPolishReports(WorkspaceModel& m, std::map<SpeechModel::Value, PolishReport> reports) {
        assign(m, m.polishReports_, std::move(reports), Field::polishReports);
    }
    static void setPolishSettings(WorkspaceModel& m, PolishSettings settings) {
        assign(m, m.polishSettings_, settings, Field::polishSettings);
    }

    static bool current(const WorkspaceModel& m, const QUuid& generation) { return m.generation_ == generation; }

    // The ready sentence for what the preview plays now: with the loudness
    // figures only while polish is on and the active model has them.
    static std::string readyText(const WorkspaceModel& m) {
        const auto report = m.activePolishReport();
        if (!m.polishSettings_.enabled || !report) return std::string(S::readyPlain);
        return fmt::format(S::readyPolished, polishFigures(*report));
    }

    // The player's load and unload go through here so a superseded load can
    // tell whether the player still holds it.
    static void unloadPlayer(WorkspaceModel& m) { m.playback_->unload(); }

    static std::optional<bool> storedBool(const WorkspaceModel& m, std::string_view key) {
        return m.preferences_.boolValue(key);
    }
    static bool onUnlessStoredFalse(const WorkspaceModel& m, std::string_view key) {
        return storedBool(m, key) != std::optional<bool>(false);
    }

    static std::weak_ptr<WorkspaceModel*> weak(const WorkspaceModel& m) { return m.self_; }
    static WorkspaceModel* lock(const std::weak_ptr<WorkspaceModel*>& weak) {
        const auto strong = weak.lock();
        return strong ? *strong : nullptr;
    }

    // Preferences.

    static SpeechModel defaultCleanupModel(const WorkspaceModel& m) {
        const auto stored = m.preferences_.text(K::defaultCleanupModel);
        if (!stored) return SpeechModel::studio;
        return SpeechModel::fromRawValue(*stored).value_or(SpeechModel::studio);
    }

    static PolishSettings loadPolishSettings(const WorkspaceModel& m) {
        PolishSettings settings;
        settings.enabled = m.preferences_.boolValue(K::polishEnabled).value_or(true);
        const auto strength = m.preferences_.text(K::polishStrength);
        settings.strength = strength ? polishStrengthFromRaw(*strength).value_or(PolishSettings::Strength::standard)
                                     : PolishSettings::Strength::standard;
        const auto target = m.preferences_.text(K::polishTarget);
        settings.target = target ? polishTargetFromRaw(*target).value_or(PolishSettings::Target::podcast)
                                 : PolishSettings::Target::podcast;
        return settings;
    }

    static void savePolishSettings(WorkspaceModel& m, const PolishSettings& settings) {
        m.preferences_.setBool(K::polishEnabled, settings.enabled);
        m.preferences_.setText(K::polishStrength, rawValue(settings.strength));
        m.preferences_.setText(K::polishTarget, rawValue(settings.target));
    }

    static void saveReviewPolicy(WorkspaceModel& m) { m.preferences_.setData(K::reviewPromptPolicy, m.reviewPolicy_.toJson()); }

    static void rememberRecent(WorkspaceModel& m, const Path& url) {
        if (storedBool(m, K::rememberRecents) == std::optional<bool>(false)) return;
        RecentMedia entry{fileURLText(url), makeBookmark(url)};
        auto recents = m.recents_;
        std::erase_if(recents, [&](const RecentMedia& old) { return old.url == entry.url; });
        recents.insert(recents.begin(), std::move(entry));
        if (recents.size() > kRecentMediaLimit) recents.resize(kRecentMediaLimit);
        m.preferences_.setData(K::recentMedia, encodeRecents(recents));
        m.recents_ = std::move(recents);
        emit m.changed(Field::recents);
    }

    // Opening and preparing.

    static Task<void> prepareSelection(WorkspaceModel& m, Path url, std::optional<std::int32_t> track, QUuid generation) {
        std::optional<SpeechModel> cleaningModel;  // set once the recording is open
        try {
            const auto prepare = m.services_.prepare;
            auto decoding = runBlocking(
                [prepare, url, track](const CancellationCheck& check) { return prepare(url, track, check); });
            auto media = co_await decoding;
            checkCancellation();
            if (!current(m, generation)) co_return;
            setPrepared(m, media);
            m.setExportVideo(media->info().hasVideo && !media->info().videoExportIssue);
            rememberRecent(m, url);
            if (m.lacksEveryModel()) {
                // Said once at start-up; every recording is not a new failure.
                setPreparing(m, false);
                setStatus(m, std::string(S::noCleanupModel));
                co_return;
            }
            cleaningModel = m.activeModel_;
            auto loading = m.loadPrepared(media, generation);
            co_await std::move(loading);
        } catch (const CancellationError&) {
            if (current(m, generation)) {
                setPreparing(m, false);
                setStatus(m, std::string(S::canceled));
            }
        } catch (...) {
            const auto error = std::current_exception();
            if (current(m, generation)) {
                setPreparing(m, false);
                setFailure(m, describe(error));
                // The recording opened; what failed is its cleaning.
                setStatus(m, cleaningModel ? fmt::format(S::openedNotCleaned, modelName(*cleaningModel))
                                           : std::string(S::couldntOpen));
            }
        }
    }

    // Cleaning.

    static void reportCleaningProgress(WorkspaceModel& m, const QUuid& generation, SpeechModel model,
                                       Clock::Duration start, ProcessingProgress report) {
        if (!current(m, generation) || !m.isPreparing_ || !m.work_ || m.work_->isCancelled()) return;
        assign(m, m.stage_, report.stage, Field::stage);
        assign(m, m.progress_, report.fraction, Field::progress);
        if (report.stage != Stage::enhancing) return;
        const double elapsed = std::chrono::duration<double>(m.clock_.now() - start).count();
        setStatus(m, withTimeLeft(fmt::format(S::cleaningProgress, modelName(model), percentOf(report.fraction)),
                                  report.fraction, elapsed, 0.03));
    }

    static void reportPolishProgress(WorkspaceModel& m, const QUuid& generation, Clock::Duration start, double fraction) {
        if (!current(m, generation) || !m.isPreparing_) return;
        assign(m, m.stage_, Stage::polishing, Field::stage);
        assign(m, m.progress_, fraction, Field::progress);
        const double elapsed = std::chrono::duration<double>(m.clock_.now() - start).count();
        setStatus(m, withTimeLeft(fmt::format(S::polishingProgress, percentOf(fraction)), fraction, elapsed, 0.05));
    }

    static Task<std::pair<std::shared_ptr<AudioBlockSource>, MediaService::PreviewEnergy>> cleanWithModel(
        WorkspaceModel& m, std::shared_ptr<PreparedMedia> prepared, SpeechModel model, QUuid generation) {
        const auto checkSource = m.services_.checkSource;
        auto checking = runBlocking([checkSource, prepared] { checkSource(*prepared); });
        co_await checking;
        const auto start = m.clock_.now();
        if (current(m, generation))
            setStatus(m, m.queue_->hasPendingWork() ? fmt::format(S::cleaningAlongsideExport, modelName(model))
                                                    : fmt::format(S::cleaningWith, modelName(model)));
        const auto folder = m.modelLocation(model);

        const auto weakModel = weak(m);
        MainExecutor* executor = &m.executor_;
        ProcessingProgressCallback progress = [weakModel, executor, generation, model, start](const ProcessingProgress& report) {
            executor->post([weakModel, generation, model, start, report] {
                if (auto* model_ = lock(weakModel)) reportCleaningProgress(*model_, generation, model, start, report);
            });
        };
        const auto prepareEnhanced = m.services_.prepareEnhanced;
        const auto pcm = prepared->pcm();
        const auto key = prepared->cacheKey();
        auto cleaning = runBlocking([prepareEnhanced, pcm, folder, model, key, progress](const CancellationCheck& check) {
            prepareEnhanced(pcm, folder, model, key, progress, check);
        });
        co_await cleaning;
        checkCancellation();
        if (current(m, generation)) setStatus(m, std::string(S::checkingCleaned));
        const auto openCleaned = m.services_.openCleaned;
        auto opening = runBlocking(
            [openCleaned, pcm, key, model](const CancellationCheck& check) { return openCleaned(pcm, key, model, check); });
        auto opened = co_await opening;
        co_return opened;
    }

    static Task<std::optional<Polished>> polishCleaned(WorkspaceModel& m, std::shared_ptr<PreparedMedia> prepared,
                                                       SpeechModel model, std::shared_ptr<AudioBlockSource> cleaned,
                                                       QUuid generation) {
        if (!m.polishSettings_.enabled) co_return std::nullopt;
        if (current(m, generation))
            setStatus(m, fmt::format(S::polishingWith, strengthWord(m.polishSettings_.strength)));
        const auto start = m.clock_.now();
        const auto weakModel = weak(m);
        MainExecutor* executor = &m.executor_;
        ProgressCallback progress = [weakModel, executor, generation, start](double fraction) {
            executor->post([weakModel, generation, start, fraction] {
                if (auto* model_ = lock(weakModel)) reportPolishProgress(*model_, generation, start, fraction);
            });
        };
        const auto polish = m.services_.polish;
        const auto settings = m.polishSettings_;
        const auto pcm = prepared->pcm();
        const auto key = prepared->cacheKey();
        auto planning = runBlocking([polish, cleaned, pcm, key, model, settings, progress](const CancellationCheck& check) {
            return polish(cleaned, pcm, key, model, settings, progress, check);
        });
        auto result = co_await planning;
        const auto& report = result.report;
        co_return Polished{result.source, {report.originalEnergy, report.polishedEnergy, report.crossEnergy}, report};
    }

    static Task<PreparedModel> prepareModel(WorkspaceModel& m, std::shared_ptr<PreparedMedia> prepared, SpeechModel model,
                                            QUuid generation) {
        auto cleaning = cleanWithModel(m, prepared, model, generation);
        auto [cleaned, energy] = co_await std::move(cleaning);
        checkCancellation();
        PreparedModel result{cleaned, energy, std::nullopt};
        try {
            auto polishing = polishCleaned(m, prepared, model, cleaned, generation);
            result.polished = co_await std::move(polishing);
        } catch (const CancellationError&) {
            throw CancellationError();
        } catch (...) {
            const auto error = std::current_exception();
            if (current(m, generation)) {
                auto settings = m.polishSettings_;
                settings.enabled = false;
                setPolishSettings(m, settings);
                m.playback_->setPolish(false);
                setFailure(m, fmt::format(S::polishFallback, describe(error)));
            }
        }
        co_return result;
    }

    static Task<void> installPrepared(WorkspaceModel& m, PreparedModel result, SpeechModel model) {
        auto addingPlain = m.playback_->add(PlaybackVariant{model, false}, result.cleaned, result.energy);
        co_await std::move(addingPlain);
        auto reports = m.polishReports_;
        if (!result.polished) {
            m.playback_->dropPolished(model);
            reports.erase(model);
        } else {
            auto addingPolished =
                m.playback_->add(PlaybackVariant{model, true}, result.polished->source, result.polished->energy);
            co_await std::move(addingPolished);
            reports[model] = result.polished->report;
        }
        setPolishReports(m, std::move(reports));
    }

    static Task<void> runWork(WorkspaceModel& m, std::string failureText, std::optional<SpeechModel> fallback,
                              std::function<Task<void>(QUuid)> operation, QUuid generation) {
        try {
            auto running = operation(generation);
            co_await std::move(running);
        } catch (const CancellationError&) {
            if (current(m, generation)) {
                if (fallback && *fallback != m.activeModel_) setActiveModel(m, *fallback);
                setPreparing(m, false);
                setStatus(m, std::string(S::canceled));
            }
        } catch (...) {
            const auto error = std::current_exception();
            if (current(m, generation)) {
                if (fallback && *fallback != m.activeModel_) setActiveModel(m, *fallback);
                setPreparing(m, false);
                setFailure(m, describe(error));
                setStatus(m, failureText);
            }
        }
    }

    static void cleanForPreview(WorkspaceModel& m, SpeechModel model, std::shared_ptr<PreparedMedia> prepared,
                                std::optional<SpeechModel> fallback) {
        const bool wasPlaying = m.playback_->isPlaying() || m.playback_->isStarting();
        setStatus(m, fmt::format(S::preparingResult, modelName(model)));
        WorkspaceModel* self = &m;
        m.startWork(fmt::format(S::couldntProcessWith, modelName(model)), fallback,
                    [self, model, prepared, wasPlaying](QUuid generation) -> Task<void> {
                        auto& m = *self;
                        auto preparing = prepareModel(m, prepared, model, generation);
                        auto result = co_await std::move(preparing);
                        checkCancellation();
                        if (!current(m, generation)) co_return;
                        auto installing = installPrepared(m, std::move(result), model);
                        co_await std::move(installing);
                        checkCancellation();
                        if (!current(m, generation)) co_return;
                        m.playback_->selectModel(model);
                        setPreparing(m, false);
                        setStatus(m, fmt::format(S::modelReadyToCompare, modelName(model)));
                        if (wasPlaying) m.playback_->play();
                        m.scheduleIdleRelease();
                    });
    }

    // Ends a polish request that found voice polish switched off.
    static void closeUnpolished(WorkspaceModel& m, const QUuid& generation, bool wasPlaying) {
        if (!current(m, generation)) return;
        setPreparing(m, false);
        setStatus(m, std::string(S::readyPlain));
        if (wasPlaying) m.playback_->play();
        m.scheduleIdleRelease();
    }

    static void applyPolish(WorkspaceModel& m, std::shared_ptr<PreparedMedia> prepared) {
        const SpeechModel model = m.activeModel_;
        const bool wasPlaying = m.playback_->isPlaying() || m.playback_->isStarting();
        setStatus(m, std::string(S::applyingPolish));
        WorkspaceModel* self = &m;
        m.startWork(std::string(S::polishFailed), std::nullopt,
                    [self, model, prepared, wasPlaying](QUuid generation) -> Task<void> {
                        auto& m = *self;
                        const auto checkSource = m.services_.checkSource;
                        auto checking = runBlocking([checkSource, prepared] { checkSource(*prepared); });
                        co_await checking;
                        const auto loadCleaned = m.services_.loadCleanedSource;
                        const auto pcm = prepared->pcm();
                        const auto key = prepared->cacheKey();
                        auto loading = runBlocking([loadCleaned, pcm, key, model] { return loadCleaned(pcm, key, model); });
                        auto cleaned = co_await loading;
                        auto polishing = polishCleaned(m, prepared, model, cleaned, generation);
                        auto polished = co_await std::move(polishing);
                        // Switched off meanwhile: the preview stays as it is.
                        if (!polished || !m.polishSettings_.enabled) {
                            closeUnpolished(m, generation, wasPlaying);
                            co_return;
                        }
                        checkCancellation();
                        if (!current(m, generation)) co_return;
                        auto adding = m.playback_->add(PlaybackVariant{model, true}, polished->source, polished->energy);
                        co_await std::move(adding);
                        checkCancellation();
                        if (!current(m, generation)) co_return;
                        auto reports = m.polishReports_;
                        reports[model] = polished->report;
                        setPolishReports(m, std::move(reports));
                        m.playback_->setPolish(true);
                        setPreparing(m, false);
                        setStatus(m, fmt::format(S::polishApplied, polishFigures(polished->report)));
                        if (wasPlaying) m.playback_->play();
                        m.scheduleIdleRelease();
                    });
    }

    // Exports.

    // A model this build never had cannot export: says so before any panel
    // asks where to save.
    static bool refusedExport(WorkspaceModel& m) {
        const auto here = m.availability(m.activeModel_);
        if (here.kind != ModelAvailability::Kind::notInBuild) return false;
        setFailure(m, here.reason);
        setStatus(m, here.reason);
        return true;
    }

    static Task<void> exportRecording(WorkspaceModel& m) {
        const auto prepared = m.prepared_;
        if (!prepared) co_return;
        if (refusedExport(m)) co_return;
        const auto& info = prepared->info();
        const bool video = m.exportVideo_ && info.hasVideo;
        const std::string ext = video ? info.videoExtension() : m.audioFormat_;
        // The panel starts where the last export went, else beside the
        // recording; the proposed name is free in that folder.
        const Path folder = m.lastExportFolder_.value_or(info.url.parent_path());
        const auto proposed = freeName(folder, info.url.stem().string(), ext, nullptr);
        std::optional<Path> destination;
        if (m.services_.exportPanel) {
            auto panel = m.services_.exportPanel(proposed.filename().string(), ext, folder);
            destination = co_await std::move(panel);
        }
        if (!destination) co_return;
        m.lastExportFolder_ = destination->parent_path();
        // The panel let other work run: export only what it was opened for.
        if (m.prepared_ != prepared) co_return;
        m.setSheetShown(WorkspaceSheet::exportOptions, false);
        assign(m, m.lastExport_, std::optional<Path>(), Field::lastExport);
        cancelIdleRelease(m);
        Path weights;
        try {
            weights = m.modelLocation(m.activeModel_);
        } catch (const std::exception& error) {
            // The sheet has closed: the status says too why nothing was queued.
            setFailure(m, std::string(error.what()));
            setStatus(m, std::string(error.what()));
            co_return;
        }
        ExportRequest request;
        request.source = info.url;
        request.destination = *destination;
        request.weights = weights;
        request.model = m.activeModel_;
        request.amount = m.activeModel_ == SpeechModel::fast ? m.playback_->amount() : 1.0f;
        request.polish = m.polishSettings_;
        request.video = video;
        request.trackID = prepared->trackID();
        request.duration = static_cast<double>(prepared->frames()) / 48000.0;
        request.channels = 1;
        for (const auto& track : info.audioTracks)
            if (track.id == prepared->trackID()) request.channels = track.channels;
        request.opusQuality = m.opusQuality_;
        m.queue_->enqueue(std::move(request), prepared, std::nullopt);
        m.setShowQueue(true);
    }

    struct BatchInputs {
        Path folder;
        SpeechModel model = SpeechModel::studio;
        float amount = 1;
        PolishSettings polish;
        bool keepVideo = true;
        std::string format;
        std::vector<Path> candidates;
        std::optional<Path> selected;
        std::optional<std::int32_t> selectedTrack;
    };

    static Task<void> buildBatch(WorkspaceModel& m, BatchInputs inputs) {
        FileAccess folderAccess(inputs.folder);
        try {
            const auto weights = m.modelLocation(inputs.model);
            std::set<std::string> taken;
            for (const auto& job : m.queue_->jobs()) taken.insert(destinationKey(job->request().destination));
            std::vector<ExportRequest> requests;
            for (const auto& candidate : inputs.candidates) {
                checkCancellation();
                std::optional<MediaDescription> description;
                {
                    FileAccess access(candidate);
                    const auto describeFile = m.services_.describe;
                    try {
                        auto describing = runBlocking([describeFile, candidate](const CancellationCheck& check) {
                            return describeFile(candidate, check);
                        });
                        description = co_await describing;
                    } catch (...) {
                        description.reset();
                    }
                }
                const bool video = inputs.keepVideo && description && description->hasVideo &&
                                   !description->videoExportIssue;
                const std::string ext = video ? description->videoExtension() : inputs.format;
                const auto destination = freeName(inputs.folder, candidate.stem().string(), ext, &taken);
                taken.insert(destinationKey(destination));

                const MediaTrack* track = nullptr;
                if (description) {
                    if (candidate == inputs.selected && inputs.selectedTrack) {
                        for (const auto& t : description->audioTracks)
                            if (t.id == *inputs.selectedTrack) track = &t;
                    } else {
                        for (const auto& t : description->audioTracks)
                            if (t.channels == 1 || t.channels == 2) {
                                track = &t;
                                break;
                            }
                    }
                }
                ExportRequest request;
                request.source = candidate;
                request.destination = destination;
                request.weights = weights;
                request.model = inputs.model;
                request.amount = inputs.amount;
                request.polish = inputs.polish;
                request.video = video;
                if (track) request.trackID = track->id;
                request.duration = description ? description->duration : 0;
                request.channels = track ? track->channels : 1;
                request.opusQuality = m.opusQuality_;
                requests.push_back(std::move(request));
            }
            checkCancellation();
            cancelIdleRelease(m);
            for (auto& request : requests) {
                std::shared_ptr<PreparedMedia> handed;
                if (m.prepared_ && request.source == m.prepared_->info().url &&
                    request.trackID == std::optional<std::int32_t>(m.prepared_->trackID()))
                    handed = m.prepared_;
                m.queue_->enqueue(std::move(request), handed, inputs.folder);
            }
        } catch (const CancellationError&) {
        } catch (const std::exception& error) {
            setFailure(m, std::string(error.what()));
        }
        assign(m, m.isAddingBatch_, false, Field::isAddingBatch);
    }

    static Task<void> exportBatch(WorkspaceModel& m) {
        if (refusedExport(m)) co_return;
        // As the save panel: where the last export went, else beside the
        // selected recording.
        Path start = m.lastExportFolder_.value_or(m.selected_ ? m.selected_->parent_path() : Path{});
        std::optional<Path> folder;
        if (m.services_.folderPanel) {
            auto panel = m.services_.folderPanel(std::move(start));
            folder = co_await std::move(panel);
        }
        if (!folder || m.isAddingBatch_) co_return;
        m.lastExportFolder_ = *folder;
        auto candidates = m.batchCandidates();
        if (candidates.empty()) co_return;
        BatchInputs inputs;
        inputs.folder = *folder;
        inputs.model = m.activeModel_;
        inputs.amount = m.activeModel_ == SpeechModel::fast ? m.playback_->amount() : 1.0f;
        inputs.polish = m.polishSettings_;
        inputs.keepVideo = m.batchKeepVideo_;
        inputs.format = m.batchFormat_;
        inputs.candidates = std::move(candidates);
        inputs.selected = m.selected_;
        if (m.prepared_) inputs.selectedTrack = m.prepared_->trackID();
        m.setSheetShown(WorkspaceSheet::batch, false);
        m.setShowQueue(true);
        assign(m, m.lastExport_, std::optional<Path>(), Field::lastExport);
        assign(m, m.isAddingBatch_, true, Field::isAddingBatch);
        WorkspaceModel* self = &m;
        m.batchPreparation_ = spawn(m.executor_, [self, inputs = std::move(inputs)] { return buildBatch(*self, inputs); });
        emit m.changed(Field::batchPreparation);
    }

    // Drain, idle release, sleep.

    static void recordReviewExports(WorkspaceModel& m, std::int64_t completed, std::int64_t failed) {
        const auto now = m.clock_.wallNow();
        auto policy = m.reviewPolicy_;
        policy.recordExports(completed, now);
        assign(m, m.reviewPolicy_, std::move(policy), Field::reviewPolicy);
        if (m.reviewPolicy_.shouldPrompt(m.services_.appVersion, now, completed, failed))
            assign(m, m.reviewRequestPending_, true, Field::reviewRequestPending);
        saveReviewPolicy(m);
    }

    static Task<void> idleRelease(std::weak_ptr<WorkspaceModel*> weakModel, Clock* clock,
                                  std::function<void(const CancellationCheck&)> releaseModels) {
        try {
            auto nap = sleepFor(kIdleReleaseDelay, *clock);
            co_await nap;
        } catch (const CancellationError&) {
        }
        if (isCancelled()) co_return;
        auto* m = lock(weakModel);
        if (!m) co_return;
        if (m->isPreparing_ || m->queue_->hasPendingWork()) co_return;
        if (storedBool(*m, K::idleModelUnload) == std::optional<bool>(false)) co_return;
        if (releaseModels) {
            auto releasing = runBlocking([releaseModels](const CancellationCheck& check) { releaseModels(check); });
            co_await releasing;
        }
    }

    static Task<void> sleepOrWake(std::weak_ptr<WorkspaceModel*> weakModel) {
        auto* m = lock(weakModel);
        if (!m) co_return;
        const bool wasActive = m->playback_->isPlaying() || m->playback_->isStarting();
        m->playback_->pause();
        if (m->playback_->ready() && wasActive) setStatus(*m, std::string(S::sleepPaused));
    }
};

WorkspaceModel::WorkspaceModel(MainExecutor& executor, std::unique_ptr<PreviewPlayback> playback,
                               std::unique_ptr<DownloadState> enhanceDownloads, WorkspaceServices services,
                               QObject* parent)
    : QObject(parent),
      executor_(executor),
      services_(std::move(services)),
      preferences_(services_.preferences ? *services_.preferences : Preferences::shared()),
      clock_(services_.clock ? *services_.clock : steadyClock()),
      playback_(std::move(playback)),
      enhanceDownloads_(std::move(enhanceDownloads)),
      queue_(std::make_unique<ExportQueue>(executor, services_.exports, clock_)),
      updateChecker_(std::make_unique<UpdateChecker>()),
      generation_(QUuid::createUuid()),
      self_(std::make_shared<WorkspaceModel*>(this)) {
    // Decoded copies a crashed or killed run left behind.
    if (services_.sweepTemporaryFolders) services_.sweepTemporaryFolders();

    const auto weakModel = Impl::weak(*this);
    playback_->setOnAudition([weakModel] {
        auto* m = Impl::lock(weakModel);
        if (!m || m->hasAuditioned_) return;
        Impl::assign(*m, m->hasAuditioned_, true, Field::hasAuditioned);
        m->preferences_.setBool(K::hasAuditioned, true);
    });
    hasAuditioned_ = preferences_.boolValue(K::hasAuditioned).value_or(false);

    // Legacy keys and the Enhance install of an earlier release.
    preferences_.remove(K::legacyStudioDownloadWanted);
    preferences_.remove(K::legacyStudioIntroShown);
    if (services_.migrateLegacyEnhanceInstall) services_.migrateLegacyEnhanceInstall();

    activeModel_ = Impl::defaultCleanupModel(*this);
    if (activeModel_ == SpeechModel::enhance && !(services_.enhanceInstalled && services_.enhanceInstalled()))
        activeModel_ = SpeechModel::studio;
    // A model whose files this copy does not have is treated like an
    // uninstalled Enhance: another one stands in, the preference stays.
    if (activeModel_ != SpeechModel::enhance && rank(availability(activeModel_)) < rank(availability(fallbackModel())))
        activeModel_ = fallbackModel();
    if (lacksEveryModel()) status_ = std::string(S::noCleanupModel);
    polishSettings_ = Impl::loadPolishSettings(*this);
    lastDrain_ = clock_.wallNow();

    if (const auto stored = preferences_.data(K::reviewPromptPolicy))
        reviewPolicy_ = ReviewPromptPolicy::fromJson(*stored).value_or(ReviewPromptPolicy());
    const auto quality = preferences_.text(K::opusQuality);
    opusQuality_ = quality == std::optional<std::string>("small")  ? OpusQuality::small
                   : quality == std::optional<std::string>("high") ? OpusQuality::high
                                                                   : OpusQuality::standard;

    MediaService::extendedPassthrough = true;

    enhanceDownloads_->setOnInstalled([weakModel] {
        if (auto* m = Impl::lock(weakModel)) m->enhanceInstalled();
    });
    enhanceDownloads_->resumeIfWanted();

    if (preferences_.boolValue(K::rememberRecents) != std::optional<bool>(false)) {
        if (const auto stored = preferences_.data(K::recentMedia))
            if (auto decoded = decodeRecents(*stored)) recents_ = std::move(*decoded);
    }
    audioFormat_ = preferences_.text(K::audioFormat).value_or("wav");
    batchFormat_ = audioFormat_;

    queue_->setOnDrained([weakModel] {
        if (auto* m = Impl::lock(weakModel)) m->queueDrained();
    });
    if (services_.watchSleep)
        sleepWatch_ = services_.watchSleep([weakModel] {
            if (auto* m = Impl::lock(weakModel)) m->pauseForSleepOrWake();
        });
    Impl::updateCanTryExample(*this);
}

WorkspaceModel::~WorkspaceModel() {
    *self_ = nullptr;
    sleepWatch_.reset();
    if (work_) work_->cancel();
    if (batchPreparation_) batchPreparation_->cancel();
    if (idleRelease_) idleRelease_->cancel();
}

bool WorkspaceModel::canTryExample() const { return canTryExample_; }

// Settable fields.

void WorkspaceModel::setSheet(std::optional<WorkspaceSheet> sheet) { Impl::assign(*this, sheet_, sheet, Field::sheet); }

void WorkspaceModel::setSheetShown(WorkspaceSheet sheet, bool shown) {
    if (shown) {
        if (sheet_ != sheet) setSheet(sheet);
    } else if (sheet_ == sheet) {
        setSheet(std::nullopt);
    }
}

void WorkspaceModel::setShowQueue(bool show) { Impl::assign(*this, showQueue_, show, Field::showQueue); }
void WorkspaceModel::setShowInspector(bool show) { Impl::assign(*this, showInspector_, show, Field::showInspector); }
void WorkspaceModel::setBatchKeepVideo(bool keep) { Impl::assign(*this, batchKeepVideo_, keep, Field::batchKeepVideo); }
void WorkspaceModel::setBatchSkipExisting(bool skip) {
    Impl::assign(*this, batchSkipExisting_, skip, Field::batchSkipExisting);
}
void WorkspaceModel::setBatchFormat(std::string format) {
    Impl::assign(*this, batchFormat_, std::move(format), Field::batchFormat);
}
void WorkspaceModel::setExportVideo(bool video) { Impl::assign(*this, exportVideo_, video, Field::exportVideo); }
void WorkspaceModel::setAudioFormat(std::string format) {
    Impl::assign(*this, audioFormat_, std::move(format), Field::audioFormat);
}
void WorkspaceModel::setOpusQuality(OpusQuality quality) {
    Impl::assign(*this, opusQuality_, quality, Field::opusQuality);
    preferences_.setText(K::opusQuality, rawValue(quality));
}
void WorkspaceModel::setWantsEnhance(bool wants) { Impl::assign(*this, wantsEnhance_, wants, Field::wantsEnhance); }
void WorkspaceModel::setStatus(std::string status) { Impl::setStatus(*this, std::move(status)); }

// Opening and selecting.

void WorkspaceModel::showOpenPanel() {
    if (sheet_ == WorkspaceSheet::exportOptions || sheet_ == WorkspaceSheet::batch) return;
    if (!services_.openPanel) return;
    auto panel = services_.openPanel;
    spawn(executor_, [this, panel]() -> Task<void> {
        auto asking = panel();
        auto urls = co_await std::move(asking);
        if (!urls.empty()) open(urls);
    });
}

void WorkspaceModel::open(const std::vector<Path>& urls) {
    if (urls.empty()) return;
    auto files = files_;
    for (const auto& url : urls)
        if (std::find(files.begin(), files.end(), url) == files.end()) files.push_back(url);
    Impl::assign(*this, files_, std::move(files), Field::files);
    const auto& first = urls.front();
    if (selected_ != first) {
        select(first);
    } else if (!prepared_ && !isPreparing_) {
        select(first);
    }
}

void WorkspaceModel::openExample() {
    const auto example = services_.example ? services_.example() : std::nullopt;
    if (example) open({*example});
}

void WorkspaceModel::select(const Path& url, std::optional<std::int32_t> trackID) {
    Impl::cancelIdleRelease(*this);
    Impl::cancelWork(*this);
    Impl::unloadPlayer(*this);
    Impl::setFailure(*this, std::nullopt);
    Impl::assign(*this, lastExport_, std::optional<Path>(), Field::lastExport);
    // Loudness figures belong to the recording they were measured on.
    Impl::setPolishReports(*this, {});
    Impl::setSelected(*this, url);
    Impl::setPrepared(*this, nullptr);
    Impl::assign(*this, isCancelingPreview_, false, Field::isCancelingPreview);
    Impl::setPreparing(*this, true);
    Impl::assign(*this, stage_, Stage::preparing, Field::stage);
    Impl::assign(*this, progress_, 0.0, Field::progress);
    Impl::setStatus(*this, std::string(S::readingRecording));
    Impl::newGeneration(*this);
    const QUuid generation = generation_;
    Impl::setWork(*this, spawn(executor_, [this, url, trackID, generation] {
                      return Impl::prepareSelection(*this, url, trackID, generation);
                  }));
}

void WorkspaceModel::removeFromSession(const Path& url) {
    auto files = files_;
    std::erase(files, url);
    Impl::assign(*this, files_, std::move(files), Field::files);
    if (selected_ != url) return;
    Impl::cancelWork(*this);
    Impl::newGeneration(*this);
    Impl::unloadPlayer(*this);
    Impl::setSelected(*this, std::nullopt);
    Impl::setPrepared(*this, nullptr);
    Impl::setPreparing(*this, false);
    // Its notices and figures go with it.
    Impl::setFailure(*this, std::nullopt);
    Impl::setPolishReports(*this, {});
    Impl::setStatus(*this, std::string(S::recordingRemoved));
}

void WorkspaceModel::reopenRecent(const RecentMedia& entry) {
    const auto target = resolveRecent(entry);
    if (!target) return;
    if (target->replaced) {
        Impl::setStatus(*this, fmt::format(S::recentReplaced, target->path.filename().string()));
        return;
    }
    open({target->path});
}

void WorkspaceModel::clearRecents() {
    recents_.clear();
    emit changed(Field::recents);
    preferences_.remove(K::recentMedia);
}

// Cleaning, listening, polish.

void WorkspaceModel::chooseModel(SpeechModel model) {
    using Kind = DownloadState::Phase::Kind;
    if (const auto here = availability(model); here.kind == ModelAvailability::Kind::notInBuild) {
        Impl::setStatus(*this, here.reason);
        return;
    }
    if (model == SpeechModel::enhance && enhanceDownloads_->phase().kind != Kind::installed) {
        setWantsEnhance(true);
        if (enhanceDownloads_->phase().kind == Kind::notInstalled && !sheet_) {
            setSheet(WorkspaceSheet::enhance);
            return;
        }
        startEnhanceDownload();
        Impl::setStatus(*this, std::string(S::enhanceDownloading));
        return;
    }
    setWantsEnhance(model == SpeechModel::enhance);
    if (activeModel_ == model && (playback_->loadedModels().count(model) || isPreparing_)) return;
    Impl::setActiveModel(*this, model);
    if (!prepared_) return;
    if (playback_->ready()) {
        if (playback_->loadedModels().count(model)) {
            playback_->selectModel(model);
        } else {
            Impl::cleanForPreview(*this, model, prepared_, playback_->activeModel());
        }
        return;
    }
    const auto prepared = prepared_;
    startWork(std::string(S::couldntProcess), std::nullopt,
              [this, prepared](QUuid generation) { return loadPrepared(prepared, generation); });
}

void WorkspaceModel::startEnhanceDownload() {
    using Kind = DownloadState::Phase::Kind;
    // Nothing to download in this build: no download is started or promised.
    if (const auto here = availability(SpeechModel::enhance); here.kind == ModelAvailability::Kind::notInBuild) {
        Impl::setStatus(*this, here.reason);
        return;
    }
    setWantsEnhance(true);
    enhanceDownloads_->start();
    const auto kind = enhanceDownloads_->phase().kind;
    if (kind == Kind::downloading || kind == Kind::waitingForNetwork || kind == Kind::verifying ||
        kind == Kind::installing || kind == Kind::retrying)
        Impl::setStatus(*this, fmt::format(S::downloadingEnhance, formatByteCount(enhanceDownloads_->total())));
}

std::string WorkspaceModel::modelLabel(SpeechModel model) const {
    using Kind = DownloadState::Phase::Kind;
    if (!availability(model).offered()) return fmt::format(S::labelNotInBuild, modelName(model));
    switch (model) {
    case SpeechModel::studio: return std::string(S::labelStudio);
    case SpeechModel::fast: return std::string(S::labelFast);
    case SpeechModel::enhance: break;
    }
    std::string label(S::labelEnhance);
    const auto kind = enhanceDownloads_->phase().kind;
    if (kind == Kind::verifying || kind == Kind::installing) return fmt::format(S::labelGettingReady, label);
    if (kind == Kind::downloading && !enhanceDownloads_->connecting()) {
        const auto total = enhanceDownloads_->total();
        const double share =
            total < 1 ? 0.0 : std::min(static_cast<double>(enhanceDownloads_->received()) / static_cast<double>(total), 1.0);
        return fmt::format(S::labelDownloading, label, percentText(share));
    }
    if (kind == Kind::downloading || kind == Kind::retrying || kind == Kind::waitingForNetwork)
        return fmt::format(S::labelConnecting, label);
    return label;
}

Listening WorkspaceModel::listening() const {
    return playback_->cleaned() ? Listening::of(activeModel_) : Listening::original();
}

void WorkspaceModel::listen(Listening what) {
    if (!what.model) {
        if (playback_->ready()) playback_->setCleaned(false);
        return;
    }
    if (!playback_->ready() && !prepared_) return;
    if (const auto here = availability(*what.model); here.kind == ModelAvailability::Kind::notInBuild) {
        Impl::setStatus(*this, here.reason);
        return;
    }
    playback_->setCleaned(true);
    chooseModel(*what.model);
}

void WorkspaceModel::toggleComparison() {
    if (playback_->ready()) playback_->setCleaned(!playback_->cleaned());
}

void WorkspaceModel::seek(double seconds) {
    if (!playback_->ready()) return;
    if (std::isnan(seconds)) seconds = 0;
    playback_->seek(std::clamp(seconds, 0.0, std::max(0.0, playback_->duration())));
}

void WorkspaceModel::cancelPreview() {
    if (!isPreparing_ || isCancelingPreview_) return;
    Impl::assign(*this, isCancelingPreview_, true, Field::isCancelingPreview);
    Impl::cancelWork(*this);
    playback_->pause();
    Impl::setStatus(*this, std::string(S::canceling));
}

void WorkspaceModel::setPolishEnabled(bool enabled) {
    auto settings = polishSettings_;
    settings.enabled = enabled;
    Impl::setPolishSettings(*this, settings);
    Impl::savePolishSettings(*this, polishSettings_);
    playback_->setPolish(enabled);
    if (enabled && playback_->ready() && !playback_->polishedModels().count(activeModel_) && prepared_) {
        Impl::applyPolish(*this, prepared_);
        return;
    }
    // The status line's loudness figures describe what is heard: they go
    // when polish goes off and come back with it.
    if (!isPreparing_ && playback_->ready()) Impl::setStatus(*this, Impl::readyText(*this));
}

void WorkspaceModel::setPolish(std::optional<PolishSettings::Strength> strength,
                               std::optional<PolishSettings::Target> target) {
    auto settings = polishSettings_;
    if (strength) settings.strength = *strength;
    if (target) settings.target = *target;
    Impl::setPolishSettings(*this, settings);
    Impl::savePolishSettings(*this, polishSettings_);
    if (polishSettings_.enabled && playback_->ready() && prepared_) Impl::applyPolish(*this, prepared_);
}

std::optional<PolishReport> WorkspaceModel::activePolishReport() const {
    const auto found = polishReports_.find(activeModel_);
    if (found == polishReports_.end()) return std::nullopt;
    return found->second;
}

void WorkspaceModel::startWork(std::string failureText, std::optional<SpeechModel> fallback,
                               std::function<Task<void>(QUuid generation)> operation) {
    Impl::cancelIdleRelease(*this);
    Impl::cancelWork(*this);
    playback_->pause();
    Impl::setFailure(*this, std::nullopt);
    Impl::assign(*this, stage_, Stage::preparing, Field::stage);
    Impl::assign(*this, progress_, 0.0, Field::progress);
    Impl::assign(*this, isCancelingPreview_, false, Field::isCancelingPreview);
    Impl::setPreparing(*this, true);
    Impl::newGeneration(*this);
    const QUuid generation = generation_;
    Impl::setWork(*this, spawn(executor_, [this, failureText = std::move(failureText), fallback,
                                           operation = std::move(operation), generation] {
                      return Impl::runWork(*this, failureText, fallback, operation, generation);
                  }));
}

Task<void> WorkspaceModel::loadPrepared(std::shared_ptr<PreparedMedia> prepared, QUuid generation) {
    if (activeModel_ == SpeechModel::enhance && !(services_.enhanceInstalled && services_.enhanceInstalled())) {
        Impl::setActiveModel(*this, fallbackModel());
        enhanceDownloads_->refresh();
    }
    const SpeechModel model = activeModel_;
    auto preparing = Impl::prepareModel(*this, prepared, model, generation);
    auto result = co_await std::move(preparing);
    checkCancellation();
    if (!Impl::current(*this, generation)) co_return;

    const auto openOriginal = services_.openOriginal;
    const auto pcm = prepared->pcm();
    auto opening = runBlocking([openOriginal, pcm] { return openOriginal(pcm); });
    auto original = co_await opening;
    std::optional<Path> video;
    if (prepared->info().hasPlayableVideo()) video = prepared->info().url;

    // A superseded load leaves nothing of its recording in the player, unless
    // newer work has loaded the player since (its load replaced this one).
    const auto mine = ++playerLoads_;
    const auto superseded = [&] {
        if (Impl::current(*this, generation)) return false;
        if (playerLoads_ == mine) playback_->unload();
        return true;
    };
    auto loading = playback_->load(original, result.cleaned, model, result.energy, video);
    co_await std::move(loading);
    if (superseded()) co_return;
    Impl::setPolishReports(*this, {});
    if (result.polished) {
        auto adding = playback_->add(PlaybackVariant{model, true}, result.polished->source, result.polished->energy);
        co_await std::move(adding);
        if (superseded()) co_return;
        auto reports = polishReports_;
        reports[model] = result.polished->report;
        Impl::setPolishReports(*this, std::move(reports));
    }
    playback_->setPolish(polishSettings_.enabled);
    Impl::setPreparing(*this, false);
    Impl::setStatus(*this, result.polished ? fmt::format(S::readyPolished, polishFigures(result.polished->report))
                                           : std::string(S::readyPlain));
    scheduleIdleRelease();
}

WorkspaceModel::Path WorkspaceModel::modelLocation(SpeechModel model) const {
    switch (model) {
    case SpeechModel::studio: {
        const auto folder = services_.studioFolder ? services_.studioFolder() : std::nullopt;
        if (!folder || !(services_.studioFilesPresent && services_.studioFilesPresent(*folder))) {
            if (services_.studioInBuild && services_.reinstallRestores) throw Failure(std::string(S::studioMissing));
            throw Failure(availability(model).reason);
        }
        return *folder;
    }
    case SpeechModel::enhance: {
        const auto folder = enhanceDownloads_->installedDirectory();
        if (!folder) throw EnhanceFailure::modelUnavailable();
        return *folder;
    }
    case SpeechModel::fast: {
        const auto pack = services_.fastPack ? services_.fastPack() : std::nullopt;
        if (!pack) {
            if (services_.fastInBuild && services_.reinstallRestores) throw AudioFailure(AudioFailure::Kind::missingModel);
            throw Failure(availability(model).reason);
        }
        return *pack;
    }
    }
    throw AudioFailure(AudioFailure::Kind::missingModel);
}

ModelAvailability WorkspaceModel::availability(SpeechModel model) const {
    using Kind = ModelAvailability::Kind;
    switch (model) {
    case SpeechModel::studio: {
        if (!services_.studioInBuild) return {Kind::notInBuild, std::string(S::studioNotInBuild)};
        const auto folder = services_.studioFolder ? services_.studioFolder() : std::nullopt;
        if (folder && services_.studioFilesPresent && services_.studioFilesPresent(*folder)) return {};
        return {Kind::missing, std::string(services_.reinstallRestores ? S::studioMissing : S::studioMissingFromBuild)};
    }
    case SpeechModel::fast: {
        if (!services_.fastInBuild) return {Kind::notInBuild, std::string(S::fastNotInBuild)};
        if (services_.fastPack && services_.fastPack()) return {};
        if (services_.reinstallRestores) return {Kind::missing, AudioFailure(AudioFailure::Kind::missingModel).what()};
        return {Kind::missing, std::string(S::fastMissingFromBuild)};
    }
    case SpeechModel::enhance: {
        // An install on disk runs whatever this build could download.
        if (enhanceDownloads_->phase().kind == DownloadState::Phase::Kind::installed) return {};
        if (enhanceDownloads_->canDownload()) return {Kind::downloadable, {}};
        return {Kind::notInBuild, std::string(S::enhanceNotInBuild)};
    }
    }
    return {};
}

SpeechModel WorkspaceModel::fallbackModel() const {
    return rank(availability(SpeechModel::fast)) > rank(availability(SpeechModel::studio)) ? SpeechModel::fast
                                                                                           : SpeechModel::studio;
}

bool WorkspaceModel::lacksEveryModel() const {
    for (const auto model : SpeechModel::allCases())
        if (availability(model).kind != ModelAvailability::Kind::notInBuild) return false;
    return true;
}

// Exports.

void WorkspaceModel::showExportSheet() {
    if (!prepared_ || isPreparing_ || sheet_) return;
    playback_->pause();
    Impl::setFailure(*this, std::nullopt);
    setSheet(WorkspaceSheet::exportOptions);
}

TaskHandle<void> WorkspaceModel::exportRecording() {
    return spawn(executor_, [this] { return Impl::exportRecording(*this); });
}

void WorkspaceModel::showBatchSheet() {
    if (files_.empty() || isAddingBatch_ || sheet_) return;
    setBatchFormat(audioFormat_);
    playback_->pause();
    setSheet(WorkspaceSheet::batch);
}

std::vector<WorkspaceModel::Path> WorkspaceModel::batchCandidates() const {
    if (!batchSkipExisting_) return files_;
    std::set<Path> excluded;
    for (const auto& job : queue_->jobs())
        if (!job->isFinished() || job->state() == ExportJob::State::completed)
            excluded.insert(standardized(job->request().source));
    std::vector<Path> candidates;
    for (const auto& file : files_)
        if (!excluded.count(standardized(file))) candidates.push_back(file);
    return candidates;
}

TaskHandle<void> WorkspaceModel::exportBatch() {
    return spawn(executor_, [this] { return Impl::exportBatch(*this); });
}

void WorkspaceModel::cancelRemainingExports() {
    if (batchPreparation_) batchPreparation_->cancel();
    queue_->cancelRemaining();
}

void WorkspaceModel::retryExport(ExportJob& job) { queue_->retry(job); }
void WorkspaceModel::retryFailedExports() { queue_->retryFailed(); }

void WorkspaceModel::markReviewPrompted() {
    Impl::assign(*this, reviewRequestPending_, false, Field::reviewRequestPending);
    auto policy = reviewPolicy_;
    policy.markPrompted(services_.appVersion, clock_.wallNow());
    Impl::assign(*this, reviewPolicy_, std::move(policy), Field::reviewPolicy);
    Impl::saveReviewPolicy(*this);
}

// Housekeeping and information.

void WorkspaceModel::showInformation(InformationTopic topic) {
    Impl::assign(*this, informationTopic_, topic, Field::informationTopic);
    setSheetShown(WorkspaceSheet::information, true);
}

Task<void> WorkspaceModel::setNotifyWhenFinished(bool enabled) {
    if (!enabled) co_return;
    Impl::assign(*this, notificationError_, std::optional<std::string>(), Field::notificationError);
    const auto probe = services_.notificationPermission;
    try {
        auto probing = runBlocking([probe](const CancellationCheck& check) {
            return probe ? probe(check) : NotificationPermission::refused;
        });
        const auto answer = co_await probing;
        if (answer == NotificationPermission::granted) co_return;
        preferences_.setBool(K::notifyWhenFinished, false);
        Impl::assign(*this, notificationError_, std::optional<std::string>(S::notificationsDisabled),
                     Field::notificationError);
    } catch (const std::exception& error) {
        preferences_.setBool(K::notifyWhenFinished, false);
        Impl::assign(*this, notificationError_, std::optional<std::string>(error.what()), Field::notificationError);
    }
}

void WorkspaceModel::idleUnloadChanged() {
    if (Impl::storedBool(*this, K::idleModelUnload) == std::optional<bool>(false)) {
        Impl::cancelIdleRelease(*this);
        return;
    }
    scheduleIdleRelease();
}

Task<void> WorkspaceModel::releaseAudioCache() {
    if (isPreparing_ || queue_->hasPendingWork()) co_return;
    Impl::unloadPlayer(*this);
    Impl::setPrepared(*this, nullptr);
    Impl::setSelected(*this, std::nullopt);
    const auto release = services_.releaseModels;
    const auto clear = services_.clearCache;
    auto releasing = runBlocking([release, clear](const CancellationCheck& check) {
        if (release) release(check);
        if (clear) clear(check);
    });
    co_await releasing;
    Impl::setStatus(*this, std::string(S::cacheReleased));
}

Task<void> WorkspaceModel::removeEnhance() {
    if (queue_->hasPendingWork() || isPreparing_ || isAddingBatch_) co_return;
    setWantsEnhance(false);
    try {
        auto removing = enhanceDownloads_->remove();
        co_await std::move(removing);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        Impl::setFailure(*this, std::string(error.what()));
        co_return;
    }
    if (activeModel_ == SpeechModel::enhance) {
        if (prepared_)
            chooseModel(fallbackModel());
        else
            Impl::setActiveModel(*this, fallbackModel());
    }
    Impl::setStatus(*this, std::string(S::enhanceRemoved));
}

Task<void> WorkspaceModel::cancelAllWork() {
    Impl::assign(*this, isQuitting_, true, Field::isQuitting);
    if (batchPreparation_) batchPreparation_->cancel();
    Impl::cancelWork(*this);
    Impl::cancelIdleRelease(*this);
    Impl::unloadPlayer(*this);
    if (batchPreparation_) {
        const auto batch = *batchPreparation_;
        try {
            co_await batch;
        } catch (...) {
        }
    }
    auto cancelling = queue_->cancelAll();
    co_await std::move(cancelling);
    if (work_) {
        const auto work = *work_;
        try {
            co_await work;
        } catch (...) {
        }
    }
    releaseForQuit();
    const auto release = services_.releaseModels;
    if (release) {
        auto releasing = runBlocking([release](const CancellationCheck& check) { release(check); });
        co_await releasing;
    }
}

void WorkspaceModel::releaseForQuit() {
    Impl::cancelWork(*this);
    Impl::cancelIdleRelease(*this);
    if (batchPreparation_) batchPreparation_->cancel();
    Impl::unloadPlayer(*this);
    Impl::setPrepared(*this, nullptr);
    queue_->releasePrepared();
}

std::string WorkspaceModel::helpInformativeText() const {
    const bool studio = availability(SpeechModel::studio).offered();
    const bool fast = availability(SpeechModel::fast).offered();
    const bool enhance = availability(SpeechModel::enhance).offered();
    std::string shortcuts;
    if (studio) shortcuts += S::helpShortcutStudio;
    if (fast) shortcuts += S::helpShortcutFast;
    if (enhance) shortcuts += S::helpShortcutEnhance;
    return fmt::format(S::helpText, fmt::arg("studio", studio ? S::helpStudio : S::helpStudioNotInBuild),
                       fmt::arg("enhance", enhance ? fmt::format(S::helpEnhance, formatByteCount(services_.enhanceDownloadBytes))
                                                   : std::string(S::helpEnhanceNotInBuild)),
                       fmt::arg("modelShortcuts", shortcuts));
}

TaskHandle<void> WorkspaceModel::helpText() {
    const auto alert = services_.alert;
    AlertRequest request{std::string(S::helpMessage), helpInformativeText(), {std::string(S::ok)}};
    return spawn(executor_, [alert, request]() -> Task<void> {
        if (alert) {
            auto asking = alert(request);
            co_await std::move(asking);
        }
    });
}

std::string WorkspaceModel::processorName() const {
    const auto name = services_.processorName ? services_.processorName() : std::string();
    return name.empty() ? std::string("unknown") : name;
}

std::string WorkspaceModel::diagnosticsText() const {
    try {
        const auto text = [](const std::function<std::string()>& source, const char* fallback) {
            const auto value = source ? source() : std::string();
            return value.empty() ? std::string(fallback) : value;
        };
        // What this copy has, as the window tells it.
        const auto state = [this](SpeechModel model, const char* absent) {
            switch (availability(model).kind) {
            case ModelAvailability::Kind::ready: return std::string(model == SpeechModel::enhance ? " (installed)" : "");
            case ModelAvailability::Kind::downloadable: return std::string(" (not installed)");
            case ModelAvailability::Kind::missing: return std::string(absent);
            case ModelAvailability::Kind::notInBuild: return std::string(" (not in this build)");
            }
            return std::string();
        };
        std::string polish = "off";
        if (polishSettings_.enabled)
            polish = std::string(rawValue(polishSettings_.strength)) + " / " + std::string(rawValue(polishSettings_.target));
        const std::uint64_t memory = services_.memoryBytes ? services_.memoryBytes() : 0;
        nlohmann::json document = {
            {"appVersion", services_.appVersion.empty() || services_.appVersion == "0" ? "development" : services_.appVersion},
            {"build", services_.buildVersion.empty() ? "development" : services_.buildVersion},
            {"os", text(services_.osVersion, "unknown")},
            {"architecture", text(services_.architecture, "unknown")},
            {"chip", processorName()},
            {"studioStartFailure", text(services_.studioLastStatus, "none")},
            {"memoryGiB", memory >> 30},
            {"models",
             {std::string("studio-v4") + state(SpeechModel::studio, " (files missing)"),
              std::string("enhance-v3") + state(SpeechModel::enhance, " (not installed)"),
              std::string("fast-fp32") + state(SpeechModel::fast, " (files missing)")}},
            {"selectedModel", std::string(activeModel_.modelIdentifier())},
            {"voicePolish", polish},
            {"mediaProcessing", "local"},
            {"queueCompleted", queue_->completedJobs()},
            {"queueFailed", queue_->failedJobs()},
            {"queueCanceled", queue_->canceledJobs()},
            {"automaticUploads", false},
        };
        return document.dump(2);
    } catch (const std::exception&) {
        return std::string(S::diagnosticsUnavailable);
    }
}

TaskHandle<void> WorkspaceModel::saveDiagnostics() {
    const auto panel = services_.diagnosticsPanel;
    return spawn(executor_, [this, panel]() -> Task<void> {
        if (!panel) co_return;
        auto asking = panel(std::string(S::diagnosticsFileName));
        const auto destination = co_await std::move(asking);
        if (destination) writeDiagnostics(*destination);
    });
}

void WorkspaceModel::writeDiagnostics(const Path& destination) {
    try {
        FileAccess access(destination);
        fs::writeAtomically(destination, diagnosticsText());
    } catch (const std::exception&) {
        Impl::setFailure(*this, std::string(S::diagnosticsNotSaved));
    }
}

// Reactions.

void WorkspaceModel::enhanceInstalled() {
    if (activeModel_ == SpeechModel::enhance) return;
    if (!wantsEnhance_) {
        Impl::setStatus(*this, std::string(S::enhanceReadyChoose));
    } else if (prepared_) {
        chooseModel(SpeechModel::enhance);
        Impl::setStatus(*this, std::string(S::enhanceReadyCleaning));
    } else {
        Impl::setActiveModel(*this, SpeechModel::enhance);
        Impl::setStatus(*this, std::string(S::enhanceReadyOpen));
    }
}

void WorkspaceModel::queueDrained() {
    if (isQuitting_) return;
    const auto& jobs = queue_->jobs();
    for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
        const auto& job = *it;
        if (job->state() == ExportJob::State::completed && selected_ && job->request().source == *selected_) {
            Impl::assign(*this, lastExport_, std::optional<Path>(job->request().destination), Field::lastExport);
            break;
        }
    }
    const auto since = lastDrain_;
    Impl::assign(*this, lastDrain_, clock_.wallNow(), Field::lastDrain);
    const auto inRun = [since](const ExportJob& job) { return job.finished().value_or(Date::min()) >= since; };
    std::int64_t completed = 0, failed = 0;
    std::vector<Path> reveal;
    for (const auto& job : jobs) {
        if (!inRun(*job)) continue;
        if (job->state() == ExportJob::State::completed) {
            ++completed;
            reveal.push_back(job->request().destination);
        }
        if (job->state() == ExportJob::State::failed) ++failed;
    }
    Impl::recordReviewExports(*this, completed, failed);
    if (preferences_.boolValue(K::revealAfterExport) == std::optional<bool>(true) && !reveal.empty() &&
        services_.reveal)
        services_.reveal(reveal);
    if (preferences_.boolValue(K::notifyWhenFinished) == std::optional<bool>(true) && services_.notify)
        services_.notify(std::string(S::exportsFinishedTitle), queue_->summary());
    scheduleIdleRelease();
}

void WorkspaceModel::scheduleIdleRelease() {
    Impl::cancelIdleRelease(*this);
    Impl::setIdleRelease(*this, spawn(executor_, Impl::idleRelease(Impl::weak(*this), &clock_, services_.releaseModels)));
}

void WorkspaceModel::pauseForSleepOrWake() { spawn(executor_, Impl::sleepOrWake(Impl::weak(*this))); }

}  // namespace bc
