#pragma once
// The cleanup models of this copy of the program: whether each can run here
// and why not, where its files are, which one stands in for one that cannot
// run, and how the pickers label it. The one answer that start-up, the model
// pickers, the Listen selector, the menus, the help text, the exports and the
// diagnostics all ask, so no view decides it on its own.
//
// Not observable itself: what it answers changes only with the Enhance
// download (DownloadState::changed).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "BrindlecoveDirect/Models/ModelAvailability.h"
#include "Processing/Media/SpeechModel.h"

namespace bc::models {

class DownloadState;

// The model files of this build and of this copy, as replaceable functions.
struct ModelFiles {
    // The shipped studio folder and fast pack (none when the build has
    // none), whether a studio folder is complete. (Enhance is the download
    // state's to answer.)
    std::function<std::optional<std::filesystem::path>()> studioFolder;
    std::function<bool(const std::filesystem::path&)> studioFilesPresent;
    std::function<std::optional<std::filesystem::path>()> fastPack;
    // What this build was made with: false for a model whose files it never
    // had (no studio pack digests, no fast pack). And whether files this
    // build shipped and that went missing come back by reinstalling (an
    // installed copy) rather than by building again (the build tree).
    bool studioInBuild = true;
    bool fastInBuild = true;
    bool reinstallRestores = true;
};

class ModelCatalog {
public:
    ModelCatalog(ModelFiles files, DownloadState& downloads);

    // The Enhance download the catalog answers for Enhance from.
    DownloadState& downloads() const { return downloads_; }

    // Whether the model can run on this copy of the program, and why not.
    ModelAvailability availability(SpeechModel model) const;
    // Where a model's files are; throws the model's missing-files failure.
    std::filesystem::path location(SpeechModel model) const;
    // The model that stands in for one that cannot run: Studio when it is
    // here, else Fast when it is; else the one whose files went missing
    // rather than one the build never had; Studio on a tie.
    SpeechModel fallback() const;
    // Whether `model` stands in worse than `other` (start-up replaces it).
    bool ranksBelow(SpeechModel model, SpeechModel other) const;
    // No cleanup model can run and none ever will in this build.
    bool lacksEveryModel() const;
    // The download state says the Enhance model is installed; agrees with
    // availability(enhance). A query: it looks at nothing and changes nothing.
    bool enhanceInstalled() const;
    // The download state looks at the disk again first (when no run is under
    // way; its change signals may fire), then answers as enhanceInstalled().
    bool recheckEnhanceInstalled();
    // The picker's label: the model's own, its download's progress for
    // Enhance, "<name> · Not in this build" for one this build lacks.
    std::string label(SpeechModel model) const;

private:
    ModelFiles files_;
    DownloadState& downloads_;
};

}  // namespace bc::models
