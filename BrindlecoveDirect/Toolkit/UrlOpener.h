#pragma once
// The one way the program hands an address to the desktop: https web pages
// (an update's download page) and local folders. Anything else is refused,
// so a reply from the network cannot make the desktop run a handler for
// another scheme. Never through a shell.

#include <QUrl>

#include <filesystem>
#include <functional>
#include <string_view>

namespace bc::toolkit {

// An absolute https URL with a host and no user information.
bool isOpenableWebAddress(const QUrl& url);

// Opens the page in the user's browser; false when refused or failed.
bool openWebPage(std::string_view address);
// Opens an existing folder in the file manager; false at once for no
// folder. `failed` runs later when the desktop's opener could not (none
// installed, "no method available", a failure status).
bool openFolder(const std::filesystem::path& folder, std::function<void()> failed = {});

// Replaces the desktop hand-over (tests). An empty function restores it.
void setUrlLauncherForTesting(std::function<bool(const QUrl&)> launcher);

}  // namespace bc::toolkit
