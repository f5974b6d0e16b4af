#pragma once
// The views the main window embeds from the sheets-and-panels module: the
// export, batch and processing sheets, the processing banner and the export
// queue panel, and the Settings window. Each is optional: a window without
// one shows nothing in its place.

#include <QDialog>
#include <QWidget>

#include <chrono>
#include <functional>

namespace bc::workspace {
class WorkspaceModel;
}  // namespace bc::workspace
namespace bc::window {

struct EmbeddedViews {
    using Sheet = std::function<QDialog*(QWidget* parent, workspace::WorkspaceModel& model)>;
    Sheet exportSheet;
    Sheet batchSheet;
    // With the moment the current burst of work began, asked at every refresh.
    using StartedAt = std::function<std::chrono::system_clock::time_point()>;
    std::function<QDialog*(QWidget* parent, workspace::WorkspaceModel& model, StartedAt started)> processingSheet;
    std::function<QWidget*(QWidget* parent, workspace::WorkspaceModel& model)> processingBanner;
    std::function<QWidget*(QWidget* parent, workspace::WorkspaceModel& model)> queuePanel;
    // A window of its own (not a sheet); created once, shown on request.
    std::function<QWidget*(workspace::WorkspaceModel& model)> settingsWindow;
};

}  // namespace bc::window
