/*
 * Answers whether a cleanup model can run, where its files are, which model stands in and what
 * label it gets. Studio and fast are judged by the flags and callbacks in ModelFiles, Enhance by
 * the DownloadState, which is held by reference and must outlive the catalog. Ranking, fallback
 * and labels build on availability, and location borrows its reasons for some failures. Each call
 * asks anew, so two calls in a row may differ.
 */
#include "BrindlecoveDirect/Models/ModelCatalog.h"

#include <algorithm>
#include <fmt/format.h>

#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "Processing/Audio/AudioFailure.h"
#include "engines/Enhance/EnhanceFailure.h"
#include "platform/errors/Failure.h"
#include "platform/text/Format.h"

namespace bc::models {

namespace T = texts;

namespace {

// How well a model stands in for another: one that runs, then one whose
// files a reinstall or a new build brings back, then one the build never had.
int rank(const ModelAvailability& availability) {
    // The numbers serve only to order the kinds. Without a default branch, a compiler can warn
    // about a kind added without a rank.
    switch (availability.kind) {
    case ModelAvailability::Kind::ready: return 3;
    case ModelAvailability::Kind::downloadable: return 2;
    case ModelAvailability::Kind::missing: return 1;
    case ModelAvailability::Kind::notInBuild: return 0;
    }
    return 0;
}

}  // namespace

ModelCatalog::ModelCatalog(ModelFiles files, DownloadState& downloads)
    : files_(std::move(files)), downloads_(downloads) {}

ModelAvailability ModelCatalog::availability(SpeechModel model) const {
    using Kind = ModelAvailability::Kind;
    switch (model) {
    case SpeechModel::studio: {
        // The build flag is asked first, so a build without the model answers notInBuild whatever
        // lies on disk.
        if (!files_.studioInBuild) return {Kind::notInBuild, std::string(T::studioNotInBuild)};
        const auto folder = files_.studioFolder ? files_.studioFolder() : std::nullopt;
        // A folder alone is not enough: its files must be confirmed, and an unset callback counts
        // as a no. The empty braces mean ready with no reason.
        if (folder && files_.studioFilesPresent && files_.studioFilesPresent(*folder)) return {};
        return {Kind::missing, std::string(files_.reinstallRestores ? T::studioMissing : T::studioMissingFromBuild)};
    }
    case SpeechModel::fast: {
        if (!files_.fastInBuild) return {Kind::notInBuild, std::string(T::fastNotInBuild)};
        if (files_.fastPack && files_.fastPack()) return {};
        // Takes its sentence from the failure that location throws for the same case, so both tell
        // the user the same.
        if (files_.reinstallRestores) return {Kind::missing, AudioFailure(AudioFailure::Kind::missingModel).what()};
        return {Kind::missing, std::string(T::fastMissingFromBuild)};
    }
    case SpeechModel::enhance: {
        // An install on disk runs whatever this build could download.
        if (downloads_.phase().kind == DownloadState::Phase::Kind::installed) return {};
        // Every phase but installed ends here, a running, paused or failed download included: what
        // counts is whether this build can fetch the model.
        if (downloads_.canDownload()) return {Kind::downloadable, {}};
        return {Kind::notInBuild, std::string(T::enhanceNotInBuild)};
    }
    }
    return {};
}

std::filesystem::path ModelCatalog::location(SpeechModel model) const {
    switch (model) {
    case SpeechModel::studio: {
        const auto folder = files_.studioFolder ? files_.studioFolder() : std::nullopt;
        // Asks the files before the build flag, the reverse of availability: a folder that passes
        // the check is returned even when studioInBuild is false.
        if (!folder || !(files_.studioFilesPresent && files_.studioFilesPresent(*folder))) {
            if (files_.studioInBuild && files_.reinstallRestores) throw Failure(std::string(T::studioMissing));
            throw Failure(availability(model).reason);
        }
        return *folder;
    }
    case SpeechModel::enhance: {
        const auto folder = downloads_.installedDirectory();
        if (!folder) throw EnhanceFailure::modelUnavailable();
        return *folder;
    }
    case SpeechModel::fast: {
        const auto pack = files_.fastPack ? files_.fastPack() : std::nullopt;
        if (!pack) {
            // The typed missingModel lets a caller tell a pack that a reinstall brings back from
            // the plain Failure below.
            if (files_.fastInBuild && files_.reinstallRestores) throw AudioFailure(AudioFailure::Kind::missingModel);
            throw Failure(availability(model).reason);
        }
        return *pack;
    }
    }
    throw AudioFailure(AudioFailure::Kind::missingModel);
}

SpeechModel ModelCatalog::fallback() const {
    return ranksBelow(SpeechModel::studio, SpeechModel::fast) ? SpeechModel::fast : SpeechModel::studio;
}

bool ModelCatalog::ranksBelow(SpeechModel model, SpeechModel other) const {
    return rank(availability(model)) < rank(availability(other));
}

bool ModelCatalog::lacksEveryModel() const {
    // A missing or merely downloadable model already makes this false; only a build that never had
    // one of them lacks every model.
    for (const auto model : SpeechModel::allCases())
        if (availability(model).kind != ModelAvailability::Kind::notInBuild) return false;
    return true;
}

bool ModelCatalog::enhanceInstalled() const {
    return downloads_.phase().kind == DownloadState::Phase::Kind::installed;
}

bool ModelCatalog::recheckEnhanceInstalled() {
    // Must come before the phase is read; enhanceInstalled by itself takes the phase as it stands.
    downloads_.refresh();
    return enhanceInstalled();
}

std::string ModelCatalog::label(SpeechModel model) const {
    using Kind = DownloadState::Phase::Kind;
    if (!availability(model).offered()) return fmt::format(T::labelNotInBuild, modelShortName(model));
    if (model != SpeechModel::enhance) return std::string(modelLabel(model));
    const std::string own(modelLabel(model));
    const auto kind = downloads_.phase().kind;
    if (kind == Kind::verifying || kind == Kind::installing) return fmt::format(T::labelGettingReady, own);
    // While connecting no percentage is shown; that case falls through to the connecting label
    // below.
    if (kind == Kind::downloading && !downloads_.connecting()) {
        const auto total = downloads_.total();
        // A total below 1 gives 0 rather than a division by zero, and the share stops at 1: 50 of
        // 200 gives 0.25.
        const double share =
            total < 1 ? 0.0 : std::min(static_cast<double>(downloads_.received()) / static_cast<double>(total), 1.0);
        return fmt::format(T::labelDownloading, own, percentText(share));
    }
    if (kind == Kind::downloading || kind == Kind::retrying || kind == Kind::waitingForNetwork)
        return fmt::format(T::labelConnecting, own);
    // Installed, not installed, paused and failed all show the plain label.
    return own;
}

}  // namespace bc::models
