/*
 * Turns an export job's state and numbers into the strings, icon names and row settings the queue
 * panel draws. presentRow picks the look of one row from the job's state, while the smaller
 * functions build the settings line, the remaining time and the accessible name. Nothing is stored
 * between calls, so the same arguments give the same result.
 */
#include "BrindlecoveDirect/Export/QueueTexts.h"

#include <fmt/format.h>

#include "BrindlecoveDirect/Export/ProgressTexts.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "BrindlecoveDirect/Preview/PolishTexts.h"
#include "BrindlecoveDirect/Toolkit/PercentText.h"
#include "platform/text/Format.h"

namespace bc::exporting {

using State = ExportJob::State;

RowPresentation presentRow(State state, double fraction, std::optional<double> keptPeakDB,
                           const std::optional<LoudnessFigures>& written) {
    // Starts from the struct's defaults: no indicator, no action, no warning, empty figures. Each
    // case sets just what differs, so a state that leaves the action out shows no button. The icon
    // is a view, which works here because it points at string literals that outlive the row.
    RowPresentation row;
    switch (state) {
    case State::queued:
        row.icon = "clock";
        row.status = "Queued";
        row.action = RowAction::remove;
        break;
    case State::preparing:
        row.icon = "waveform";
        row.indicator = RowIndicator::spinner;
        row.status = "Preparing";
        break;
    case State::processing:
    case State::polishing:
        row.icon = "waveform";
        row.indicator = RowIndicator::bar;
        // Bar and percentage come from the same fraction, so they move together; the bar's value
        // is clamped because a fraction outside the range must not reach the drawing.
        row.barFraction = toolkit::clampedFraction(fraction);
        row.status = state == State::processing
                         ? fmt::format("Cleaning {}%", formatInteger(toolkit::wholePercent(fraction)))
                         : fmt::format("Polishing {}%", formatInteger(toolkit::wholePercent(fraction)));
        break;
    case State::writing:
        // The same figure as the processing sheet's "… written".
        row.icon = "waveform";
        row.indicator = RowIndicator::bar;
        row.barFraction = toolkit::clampedFraction(fraction);
        row.status = fmt::format("Saving {}%", formatInteger(toolkit::wholePercent(fraction)));
        break;
    case State::canceling:
        row.icon = "waveform";
        row.indicator = RowIndicator::spinner;
        row.status = "Canceling…";
        break;
    case State::completed:
        row.icon = "checkmark.circle";
        // The peak goes into the status only when there are no written figures, because those
        // already carry it on their own line. With a kept peak of -0.8 and no figures the status
        // ends in "peak -0.8 dBTP"; with figures it is plain "Complete".
        row.status = keptPeakDB && !written ? "Complete \u00B7 peak " + formatFixed(*keptPeakDB, 1) + " dBTP" : "Complete";
        // The file's own figures, not the preview's: a lossy codec moves the peak.
        if (written) row.figures = preview::polishFigures(*written, true);
        row.action = RowAction::reveal;
        break;
    case State::canceled:
        row.icon = "minus.circle";
        row.status = "Canceled";
        row.action = RowAction::retry;
        break;
    case State::failed:
        row.icon = "exclamationmark.triangle";
        row.warning = true;
        row.status = "Failed";
        row.action = RowAction::retry;
        break;
    }
    return row;
}

std::string jobSummary(const ExportRequest& request) {
    std::string text = fmt::format("{}% cleanup · {}", formatInteger(toolkit::amountPercent(request.amount)),
                                   models::modelShortName(request.model));
    if (request.polish.enabled) text += " · Voice polish";
    return text;
}

std::string queueTimeLeftText(bool hasPendingWork, std::optional<double> estimateSeconds) {
    // An estimate can still be passed when nothing is pending; it is ignored then, and the text
    // stays empty.
    if (!hasPendingWork) return {};
    return timeLeftText(estimateSeconds);
}

std::string removeAccessibleName(std::string_view sourceName) {
    return fmt::format("Remove pending export {}", sourceName);
}

}  // namespace bc::exporting
