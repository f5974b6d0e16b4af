#pragma once
// What the export queue panel shows of the queue and of each job, as pure
// functions of their state.

#include <optional>
#include <string>
#include <string_view>

#include "Processing/ExportQueue/ExportJob.h"
#include "Processing/ExportQueue/ExportRequest.h"

namespace bc::exporting {

enum class RowIndicator { none, spinner, bar };
enum class RowAction { none, reveal, retry, remove };

struct RowPresentation {
    std::string_view icon;  // icon name: "clock", "waveform", "checkmark.circle", ...
    bool warning = false;   // drawn in orange (failed)
    RowIndicator indicator = RowIndicator::none;
    double barFraction = 0;  // clamped, for the bar
    std::string status;      // "Queued", "Cleaning 42%", "Canceling…", ...
    RowAction action = RowAction::none;
    std::string figures;     // a completed file's "-16.2 LUFS · peak -1.7 dBTP"; "" when none
};

// `keptPeakDB`: the true peak of a finished export that stayed over the
// polish ceiling ("Complete · peak -0.8 dBTP"). `written`: the figures the
// finished file measured (its kept peak among them), which a completed row
// says on a line of its own in the inspector's words.
RowPresentation presentRow(ExportJob::State state, double fraction, std::optional<double> keptPeakDB = std::nullopt,
                           const std::optional<LoudnessFigures>& written = std::nullopt);

// "100% cleanup · Studio · Voice polish".
std::string jobSummary(const ExportRequest& request);

// "", "Estimating…", "About a minute left", "About 3 min left".
std::string queueTimeLeftText(bool hasPendingWork, std::optional<double> estimateSeconds);

// One job's row in the queue panel, in points: name and status, progress or
// action, settings, a written file's figures, destination or error.
inline constexpr int kQueueRowHeight = 102;

// "Remove pending export " + the source's file name.
std::string removeAccessibleName(std::string_view sourceName);

}  // namespace bc::exporting
