#include "BrindlecoveDirect/App/ExitCleanup.h"

#include "platform/fs/ExitRemoval.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bc::app {

namespace {

QtMessageHandler previousHandler = nullptr;

void removeAtExit() { fs::removeRegisteredNow(); }

// Before the event loop can take a termination signal (and again after it
// stopped taking them): remove what is registered and end at once.
extern "C" void endAtOnce(int) {
    fs::removeRegisteredNow();
    ::_exit(0);
}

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
    // First of all, so that a signal at any moment of the start-up ends cleanly.
    struct sigaction action {};
    action.sa_handler = endAtOnce;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
    std::atexit(removeAtExit);
    previousHandler = qInstallMessageHandler(handleMessage);
}

}  // namespace bc::app
