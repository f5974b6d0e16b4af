/*
 * Puts a report's output loudness and true peak in one line; an unmeasured report shows -200.0 for
 * both.
 */
#include "Processing/Polish/PolishPlan.h"

#include "platform/text/Format.h"

namespace bc {

std::string PolishReport::summary() const {
    return formatFixed(outputLUFS, 1) + " LUFS \u00B7 peak " + formatFixed(truePeakDB, 1) + " dBTP";
}

}  // namespace bc
