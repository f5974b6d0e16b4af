#include "BrindlecoveDirect/App/ExitCleanup.h"

#include "platform/fs/ExitRemoval.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bc::app {

namespace {

QtMessageHandler previousHandler = nullptr;

void removeAtExit() { fs::removeRegisteredNow(); }

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const QByteArray text = message.toLocal8Bit();
    if (previousHandler) previousHandler(type, context, message);
    else std::fprintf(stderr, "%s\n", text.constData());
    if (isDisplayLost(text.constData())) {
        fs::removeRegisteredNow();
        std::fflush(stderr);
        ::_exit(1);
    }
}

}  // namespace

bool isDisplayLost(const char* message) {
    // The xcb plugin's and the Wayland plugin's words before they end the process.
    for (const char* start : {"The X11 connection broke", "The Wayland connection broke",
                              "The Wayland connection experienced a fatal error"})
        if (std::strncmp(message, start, std::strlen(start)) == 0) return true;
    return false;
}

void installExitCleanup() {
    std::atexit(removeAtExit);
    previousHandler = qInstallMessageHandler(handleMessage);
}

}  // namespace bc::app
