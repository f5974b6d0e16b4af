/*
 * Sends a message to the journal as structured fields, or writes it as a text line to standard
 * error when the journal's socket is not writable or the send fails. The choice is made anew for
 * each message and no state is kept between calls, so a journal that starts later is picked up.
 * The caller learns nothing of the outcome: a message that neither route accepts is dropped.
 */
#include "platform/log/Log.h"

#include <sys/syslog.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace bc {

namespace {

constexpr const char* kIdentifier = "brindlecove";

int priorityOf(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return LOG_DEBUG;
        case LogLevel::info: return LOG_INFO;
        case LogLevel::notice: return LOG_NOTICE;
        case LogLevel::error: return LOG_ERR;
        case LogLevel::fault: return LOG_CRIT;
    }
    // Reached only by a value outside the enumeration, which counts as notice here and in nameOf
    // alike.
    return LOG_NOTICE;
}

const char* nameOf(LogLevel level) {
    switch (level) {
        case LogLevel::debug: return "debug";
        case LogLevel::info: return "info";
        case LogLevel::notice: return "notice";
        case LogLevel::error: return "error";
        case LogLevel::fault: return "fault";
    }
    return "notice";
}

// sd_journal_send succeeds silently when no journal listens, so look first.
bool journalRuns() { return ::access("/run/systemd/journal/socket", W_OK) == 0; }

bool sendToJournal(LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message) {
    std::string fields[] = {
        "MESSAGE=" + std::string(message),
        "PRIORITY=" + std::to_string(priorityOf(level)),
        std::string("SYSLOG_IDENTIFIER=") + kIdentifier,
        "SUBSYSTEM=" + std::string(subsystem),
        "CATEGORY=" + std::string(category),
    };
    struct iovec vectors[std::size(fields)];
    // The entries point into the strings of `fields`, which must stay unchanged until the send
    // returns.
    for (std::size_t i = 0; i < std::size(fields); ++i) vectors[i] = {fields[i].data(), fields[i].size()};
    // The vector form carries newlines and any bytes of the message unchanged.
    return sd_journal_sendv(vectors, static_cast<int>(std::size(vectors))) >= 0;
}

// For process 42, level error, subsystem "media" and category "encode", the line reads:
// identifier, "[42] error media/encode: ", then the message.
void sendToStandardError(LogLevel level, std::string_view subsystem, std::string_view category,
                         std::string_view message) {
    std::string line = std::string(kIdentifier) + "[" + std::to_string(::getpid()) + "] " + nameOf(level) + " " +
                       std::string(subsystem) + "/" + std::string(category) + ": " + std::string(message) + "\n";
    // One write per line keeps lines from different threads whole.
    const char* data = line.data();
    std::size_t left = line.size();
    // A short write goes on from the first unsent byte: if 60 of 100 bytes were taken, the next
    // call offers the last 40.
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written <= 0) return;  // nowhere left to report to
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace

void log(LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message) {
    if (journalRuns() && sendToJournal(level, subsystem, category, message)) return;
    sendToStandardError(level, subsystem, category, message);
}

}  // namespace bc
