#pragma once
// Ways out that run no destructors still leave nothing behind. Qt ends the
// process itself when the display connection breaks (exit(1) for X11, at
// once for Wayland); exit() would then run the static destructors while
// worker threads still clean and export, and neither removes the work
// folders held on the stack. So on the display's last words the registered
// work folders and socket are removed and the process ends at once with
// Qt's status; an exit() from anywhere else removes them too.

namespace bc::app {

// Call first thing at start-up. Until the event loop takes them over (and
// after it gave them back), SIGTERM, SIGINT and SIGHUP remove what is
// registered and end the process with status 0.
void installExitCleanup();

// Whether a Qt message is the display connection's end.
bool isDisplayLost(const char* message);

}  // namespace bc::app
