#include "BrindlecoveDirect/App/Application.h"

#include "BrindlecoveDirect/App/DisplayCheck.h"
#include "BrindlecoveDirect/App/SingleInstance.h"
#include "BrindlecoveDirect/App/TerminationSignals.h"
#include "BrindlecoveDirect/Toolkit/QtMainExecutor.h"
#include "platform/errors/Failure.h"
#include "platform/fs/StandardFolders.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QMainWindow>
#include <QStyleFactory>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace bc::app {

int runApplication(int argc, char** argv) {
    std::error_code error;
    const std::filesystem::path here = std::filesystem::current_path(error);
    const std::vector<std::filesystem::path> files =
        fileArguments(std::vector<std::string>(argv + 1, argv + argc), error ? std::filesystem::path("/") : here);

    // A running window takes the files; without a runtime folder every
    // launch gets a window of its own.
    std::filesystem::path socket;
    std::optional<InstanceLock> lock;
    try {
        socket = instanceSocketPath();
        lock.emplace(socket);
        if (forwardToRunningInstance(socket, files)) return 0;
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
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    QApplication::setWindowIcon(QIcon(QString::fromStdString((fs::resourceFolder() / "icons" / "brindlecove.svg").string())));

    QtMainExecutor executor;
    InstanceServer server;
    if (!socket.empty() && !server.listen(socket))
        std::fprintf(stderr, "brindlecove: %s\n", server.errorText().c_str());
    lock.reset();

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Brindlecove"));
    window.resize(1080, 730);
    server.onOpen = [&window](std::vector<std::filesystem::path>) {
        window.raise();
        window.activateWindow();
    };
    TerminationSignals terminations;
    terminations.onSignal = [](int) { QApplication::quit(); };
    window.show();
    return application.exec();
}

}  // namespace bc::app
