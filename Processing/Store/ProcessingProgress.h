#pragma once
// The one progress report of long audio work (preview cleaning, export
// rendering): a stage and the fraction done within it.

#include <functional>
#include <optional>
#include <string_view>

namespace bc {

// Integrated loudness (LUFS) and true peak (dBTP, -200 for silence) of a
// file as it decodes, by our own meter.
struct LoudnessFigures {
    double integratedLUFS = -200.0;
    double truePeakDB = -200.0;
    bool operator==(const LoudnessFigures&) const = default;
};

struct ProcessingProgress {
    enum class Stage { preparing, decoding, enhancing, polishing, writing };

    ProcessingProgress() = default;
    ProcessingProgress(Stage stage, double fraction, std::optional<double> keptPeakDB = std::nullopt)
        : stage(stage), fraction(fraction), keptPeakDB(keptPeakDB) {}

    Stage stage = Stage::preparing;
    double fraction = 0.0;
    // On the writing report after a polished lossy encode whose decoded true
    // peak stayed above the ceiling however it was encoded: the peak of the
    // file kept (dBTP).
    std::optional<double> keptPeakDB;
    // Once, on a writing report of a polished export: the figures of the
    // file written (a lossy one's measured on its decode after the codec).
    std::optional<LoudnessFigures> written;
    // On the cleaning reports of a resumed store: the share that was already
    // clean when this run began. A time left is measured on the rest.
    double resumedFrom = 0.0;
    // On the polishing reports of an export: how long the writing after it
    // is expected to take, as a share of the polishing's whole time, so
    // that a time left counts it before it starts.
    double laterShare = 0.0;

    bool operator==(const ProcessingProgress&) const = default;
};

// The stage's persisted name, equal to the case name ("enhancing").
std::string_view rawValue(ProcessingProgress::Stage stage);

// The stage of exactly that name; any other text (also in other letter case)
// gives none.
std::optional<ProcessingProgress::Stage> stageFromRawValue(std::string_view text);

// Called synchronously by the reporting service, possibly with its lock held:
// it may only post elsewhere, never call back into the service.
using ProcessingProgressCallback = std::function<void(const ProcessingProgress&)>;

}  // namespace bc
