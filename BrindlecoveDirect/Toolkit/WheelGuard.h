#pragma once
// The mouse wheel over a scrolling panel scrolls the panel. A slider, spin
// box or pop-up that lies inside the panel takes the wheel only while it has
// the keyboard focus (the user clicked or tabbed to it); otherwise the wheel
// passing over it would change a setting on its way down the panel.

class QObject;
class QEvent;

namespace bc::toolkit {

// Installs the guard on the application once; later calls do nothing.
void installWheelGuard();

// The guard's decision for one event (the installed filter calls it):
// true when the event was handed to the panel instead.
bool redirectWheel(QObject* receiver, QEvent* event);

}  // namespace bc::toolkit
