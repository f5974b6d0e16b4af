#pragma once
// Handing an address to the desktop's opener (xdg-open) and hearing when
// it could not open it. Qt's own hand-over only says whether the opener
// started: one that answers "no method available" (no file manager, no
// browser) looks like success, and the user is left with nothing.

#include <functional>
#include <string>

namespace bc::desktop {

// Runs `opener` (a name looked up on PATH, or a path) with `address` as its
// one argument, never through a shell, and returns at once. `failed` runs
// on the interface thread when the opener is not installed, does not start,
// says it has no method for the address, or ends with a failure status.
// An opener that keeps running (it waits for the program it started) has
// not failed; it is left running when this program quits.
void openWithDesktop(const std::string& address, std::function<void()> failed,
                     const std::string& opener = "xdg-open");

}  // namespace bc::desktop
