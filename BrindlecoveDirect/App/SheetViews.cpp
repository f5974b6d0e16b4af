/*
 * Fills a table of factories for the sheets, the banner, the queue panel and the Settings window.
 * No widget is created here: each lambda runs when its caller wants the widget, and takes the
 * desk, the preview and whatever else it needs from the model passed in at that moment. The
 * executor and preferences are captured by reference, so both must outlive the returned views.
 */
#include "BrindlecoveDirect/App/SheetViews.h"

#include "BrindlecoveDirect/Export/BatchExportSheet.h"
#include "BrindlecoveDirect/Export/ExportOptionsSheet.h"
#include "BrindlecoveDirect/Export/ProcessingViews.h"
#include "BrindlecoveDirect/Export/QueuePanel.h"
#include "BrindlecoveDirect/Housekeeping/SettingsWindow.h"
#include "BrindlecoveDirect/Preview/EnhanceViews.h"
#include "BrindlecoveDirect/Workspace/WorkspaceModel.h"
#include "engines/Enhance/EnhanceModel.h"

namespace bc::app {

window::EmbeddedViews sheetViews(MainExecutor& executor, Preferences& preferences) {
    window::EmbeddedViews views;
    views.exportSheet = [](QWidget* parent, workspace::WorkspaceModel& model) -> QDialog* {
        return new exporting::ExportOptionsSheet(model.desk(), model.preview(), parent);
    };
    views.batchSheet = [](QWidget* parent, workspace::WorkspaceModel& model) -> QDialog* {
        return new exporting::BatchExportSheet(model.desk(), model.preview(), parent);
    };
    views.processingSheet = [](QWidget* parent, workspace::WorkspaceModel& model,
                               window::EmbeddedViews::StartedAt started) -> QDialog* {
        return new exporting::ProcessingSheet(model.desk(), model.preview(), std::move(started), parent);
    };
    views.processingBanner = [](QWidget* parent, workspace::WorkspaceModel& model) -> QWidget* {
        return new exporting::ProcessingBanner(model.desk(), model.preview(), model.sheets(), parent);
    };
    views.queuePanel = [](QWidget* parent, workspace::WorkspaceModel& model) -> QWidget* {
        return new exporting::QueuePanel(model.desk(), model.preview(), parent);
    };
    // Unlike the other factories this one takes no parent, so no widget deletes the window: its
    // caller must, as Shell does in its destructor before the model goes.
    views.settingsWindow = [&executor, &preferences](workspace::WorkspaceModel& model) -> QWidget* {
        housekeeping::SettingsHooks hooks;
        // Holds the model by reference: the hook must not be called once the model is destroyed.
        hooks.enhanceStatusView = [&model](QWidget* parent) -> QWidget* {
            return new preview::EnhanceStatusView(model.preview(), parent);
        };
        hooks.installedSize = [] { return EnhanceModel::installedSize(); };
        return new housekeeping::SettingsWindow(model.preview(), model.desk(), model.housekeeping(), preferences, executor,
                                         hooks);
    };
    return views;
}

}  // namespace bc::app
