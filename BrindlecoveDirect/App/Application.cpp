#include "BrindlecoveDirect/App/Application.h"

#include "BrindlecoveDirect/App/Components.h"
#include "BrindlecoveDirect/App/DisplayCheck.h"
#include "BrindlecoveDirect/App/ExitCleanup.h"
#include "BrindlecoveDirect/App/SheetViews.h"
#include "BrindlecoveDirect/App/Shell.h"
#include "BrindlecoveDirect/Toolkit/UrlOpener.h"
#include "platform/desktop/Preferences.h"
#include "platform/desktop/SessionClient.h"
#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/App/InstanceMessage.h"
#include "BrindlecoveDirect/App/SingleInstance.h"
#include "BrindlecoveDirect/App/TerminationSignals.h"
#include "BrindlecoveDirect/Toolkit/QtMainExecutor.h"
#include "platform/errors/Failure.h"
#include "platform/fs/StandardFolders.h"
#include "platform/fs/TemporaryFolder.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QGuiApplication>
#include <QStyleFactory>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace bc::app {

int runApplication(int argc, char** argv) {
    installExitCleanup();
    // Work folders beside export destinations are recorded here while they
    // live; the start-up sweep removes those a killed run left.
    fs::setWorkRecordFolder(fs::stateFolder() / "WorkInUse");
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    const std::vector<std::filesystem::path> files =
        fileArguments(std::vector<std::string>(argv + 1, argv + argc), error ? std::filesystem::path("/") : here);

    // A running window takes the files; without a runtime folder every
    // launch gets a window of its own. The owner lock lives as long as this
    // function, beyond the server that it guards.
    std::filesystem::path socket;
    std::optional<InstanceLock> lock;
    std::optional<InstanceOwner> owner;
    try {
        socket = instanceSocketPath();
        lock.emplace(socket);
        LaunchDecision decision = decideLaunch(socket, files);
        if (!decision.owner) {
            switch (decision.handedOver) {
            case HandOver::acknowledged: return 0;
            case HandOver::queued:
                std::fprintf(stderr, "brindlecove: the Brindlecove window is busy; it opens the files when it is "
                                     "free.\n");
                return 0;
            case HandOver::tooLarge:
                std::fprintf(stderr, "brindlecove: too many files to hand to the open Brindlecove window at once "
                                     "(at most %zu). Open them in smaller groups.\n", kMaxInstancePaths);
                return 1;
            case HandOver::ownerGone:
            case HandOver::unanswered:
                std::fprintf(stderr, "brindlecove: Brindlecove is already open but its window doesn’t respond. "
                                     "Try again when it does.\n");
                return 1;
            }
        }
        owner = std::move(decision.owner);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "brindlecove: %s\n", failure.what());
        socket.clear();
    }
    if (!displayReachable()) {
        std::fprintf(stderr, "%s\n", noDisplaySentence().c_str());
        return 1;
    }

    QApplication::setApplicationName(QStringLiteral("Brindlecove"));
    QApplication::setDesktopFileName(QStringLiteral("brindlecove"));
    // The program speaks to the session itself (a checkpoint is no logout).
    const std::string sessionAddress = desktop::keepQtOutOfSession();
    QApplication application(argc, argv);
    desktop::restoreSessionAddress(sessionAddress);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    QApplication::setWindowIcon(QIcon(QString::fromStdString((fs::resourceFolder() / "icons" / "brindlecove.svg").string())));

    toolkit::QtMainExecutor executor;
    InstanceServer server;
    if (!socket.empty() && !server.listen(socket))
        std::fprintf(stderr, "brindlecove: %s\n", server.errorText().c_str());
    lock.reset();

    int status = 0;
    {
        workspace::WorkspaceServices services =
            workspace::realWorkspaceServices([](const std::filesystem::path& folder, std::function<void()> failed) {
                return toolkit::openFolder(folder, std::move(failed));
            });
        ShellOptions options;
        options.version = BRINDLECOVE_VERSION;
        options.resources = fs::resourceFolder();
        Preferences& preferences = services.preferences ? *services.preferences : Preferences::shared();
        options.views = sheetViews(executor, preferences);
        Shell shell(executor, makePreviewPlayback(executor), makeEnhanceDownloads(executor), std::move(services),
                    options);
        server.onOpen = [&shell](std::vector<std::filesystem::path> paths) { shell.openFiles(std::move(paths)); };
        // On its way out the window takes no files: a launch meanwhile waits
        // for the owner lock to go free and opens a window of its own.
        shell.onLeaving = [&server] {
            server.onOpen = nullptr;
            server.close();
        };
        TerminationSignals terminations;
        terminations.onSignal = [&shell](int) { shell.terminateRequested(); };
        desktop::SessionClient session(sessionAddress, application.sessionId().toStdString(),
                                       {QCoreApplication::applicationFilePath().toStdString()});
        shell.joinSession(session);
        shell.show();
        if (!files.empty()) shell.openFiles(files);
        status = application.exec();
        shell.onLeaving = nullptr;
        server.onOpen = nullptr;
        server.close();
        // The shell goes here, window first, then the model with its work.
    }
    return status;
}

}  // namespace bc::app
