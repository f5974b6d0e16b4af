#pragma once
// The sheets, the processing banner, the queue panel and the Settings
// window of the sheets-and-panels module, as the main window embeds them.

#include "BrindlecoveDirect/Window/EmbeddedViews.h"

#include <filesystem>
#include <functional>
#include <vector>

namespace bc {
class MainExecutor;
class Preferences;
}  // namespace bc

namespace bc::app {

window::EmbeddedViews sheetViews(MainExecutor& executor, Preferences& preferences);

}  // namespace bc::app
