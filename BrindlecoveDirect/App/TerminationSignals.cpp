/*
 * Turns termination signals into onSignal calls from the event loop. The constructor opens a pipe,
 * watches its read end and installs writeSignal, which drain() answers by reading the numbers
 * back. The pipe and the saved actions are process-wide, so two objects would overwrite each
 * other's.
 */
#include "BrindlecoveDirect/App/TerminationSignals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace bc::app {

namespace {

int pipeFds[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// What each signal did before: given back afterwards.
struct sigaction previous[3];

extern "C" void writeSignal(int number) {
    // The handler can interrupt code that is about to read errno, so the write must not change it.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // Non-blocking: a full pipe already holds a pending wake-up.
    [[maybe_unused]] const ssize_t wrote = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    struct sigaction action {};
    action.sa_handler = writeSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // Last, since the handler needs the pipe.
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &previous[i]);
}

TerminationSignals::~TerminationSignals() {
    if (notifier_ == nullptr) return;
    // Given back before the pipe closes, so no handler writes to a closed descriptor.
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    delete notifier_;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void TerminationSignals::drain() {
    unsigned char numbers[64];
    ssize_t got;
    while ((got = ::read(pipeFds[0], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < got; ++i)
            if (onSignal) onSignal(numbers[i]);
    }
}

}  // namespace bc::app
