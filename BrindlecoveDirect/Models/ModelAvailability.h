#pragma once
// Whether a cleanup model can run on this copy of the program: the one
// answer that start-up, the model pickers, the Listen selector, the menus,
// the help text, the exports and the diagnostics all ask
// (ModelCatalog::availability), so no view decides it on its own.

#include <string>

namespace bc::models {

struct ModelAvailability {
    enum class Kind {
        ready,         // its files are here (Enhance: installed)
        downloadable,  // Enhance with a release and a model service, not installed yet
        missing,       // this build shipped its files, but they are gone from this copy
        notInBuild,    // this build never had its files (or, for Enhance, nothing to download)
    };
    Kind kind = Kind::ready;
    // Why it cannot run, one sentence (missing, notInBuild); empty otherwise.
    std::string reason;

    bool ready() const { return kind == Kind::ready; }
    // Offered as a working choice: a model this build never had is not.
    bool offered() const { return kind != Kind::notInBuild; }
    bool operator==(const ModelAvailability&) const = default;
};

}  // namespace bc::models
