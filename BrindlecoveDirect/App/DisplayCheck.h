#pragma once
// Whether a desktop session can be reached before Qt tries (Qt aborts the
// process when no platform plugin can connect).

#include <string>

namespace bc::app {

// True when QT_QPA_PLATFORM names a platform that needs no display server
// (offscreen, minimal, vnc, ...), or the Wayland or X11 display named by the
// environment accepts a connection.
bool displayReachable();

// The sentence printed when it does not.
std::string noDisplaySentence();

}  // namespace bc::app
