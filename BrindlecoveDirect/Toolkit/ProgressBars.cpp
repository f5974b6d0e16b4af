/*
 * Puts a share on a bar in steps of a thousandth, skipping the update when, say, 0.4561 and 0.4567
 * both truncate to 456.
 */
#include "BrindlecoveDirect/Toolkit/ProgressBars.h"

#include <QProgressBar>

#include "BrindlecoveDirect/Toolkit/PercentText.h"

namespace bc::toolkit {

void showFraction(QProgressBar* bar, double fraction) {
    if (bar->minimum() != 0 || bar->maximum() != 1000) bar->setRange(0, 1000);
    const int value = static_cast<int>(clampedFraction(fraction) * 1000.0);
    if (bar->value() == value) return;
    bar->setValue(value);
    bar->update();
}

}  // namespace bc::toolkit
