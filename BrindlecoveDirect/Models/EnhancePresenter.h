#pragma once
// What the Enhance offer and status views show for the download's state:
// plain C++, computed from a snapshot, so the texts are tested as tables.

#include <cstdint>
#include <optional>
#include <string>

namespace bc::models {

// The download's observable state, as the views read it.
struct DownloadSnapshot {
    enum class Phase { retrying, failed, notInstalled, downloading, waitingForNetwork, paused, verifying, installing, installed };
    Phase phase = Phase::notInstalled;
    std::string failureText;     // failed
    double secondsToRetry = 0;   // retrying: until − now
    std::int64_t received = 0;
    std::int64_t total = 0;
    bool connecting = false;
    double bytesPerSecond = 0;
    std::string speedText;       // the download model's, for bytesPerSecond
    std::optional<std::string> timeLeftText;  // when secondsRemaining has a value
    bool canDownload = true;  // the build has a release and a model service
    bool retryHelps = true;   // failed: starting again may mend it
};

bool isRunning(DownloadSnapshot::Phase phase);       // retrying, downloading, waiting, verifying, installing
bool showsStatusRow(DownloadSnapshot::Phase phase);  // every phase but notInstalled and installed

struct EnhanceStatus {
    // unavailable: nothing to download in this build (a line, no action).
    enum class Kind { ready, failed, offer, progress, unavailable };
    enum class Bar { none, determinate, indeterminate };
    Kind kind = Kind::offer;
    std::string symbol;   // "checkmark.circle", "exclamationmark.triangle", "arrow.down.circle", ""
    std::string text;     // the label or status line
    std::string button;   // "", "Try Again" (when a retry may help), "Download Enhance (…)", "Resume", "Pause"
    Bar bar = Bar::none;
    double fraction = 0;
    std::string barName;  // accessible name of the bar
    bool ticks = false;   // the line is recomputed once a second
};

// received / total, at most 1, 0 when total < 1.
double downloadFraction(std::int64_t received, std::int64_t total);
// "<received> of <total>" in the file style.
std::string bytesText(std::int64_t received, std::int64_t total);

EnhanceStatus enhanceStatus(const DownloadSnapshot& download);

// The offer's size line: the formatted download size + " one-time download".
std::string offerSizeLine(std::int64_t downloadBytes);

}  // namespace bc::models
