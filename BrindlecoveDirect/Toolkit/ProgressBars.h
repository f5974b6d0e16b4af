#pragma once
// Setting a progress bar's share so that it is drawn. Qt repaints a bar on
// a new value only when the change is wider than a style's chunk (nine
// pixels of a 70-pixel bar, more at a scale factor of 2): a bar that moves
// by small steps stays behind its percentage.

class QProgressBar;

namespace bc::toolkit {

// A determinate bar over 0…1000 showing `fraction` (clamped; not a number
// is 0), repainted whenever its value changes.
void showFraction(QProgressBar* bar, double fraction);

}  // namespace bc::toolkit
