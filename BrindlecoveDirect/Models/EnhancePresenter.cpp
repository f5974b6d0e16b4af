/*
 * Turns a download snapshot into the text, symbol, button and bar the views show, using nothing
 * but its arguments. enhanceStatus finishes the phases at rest in its switch and returns early;
 * the running ones drop out of it to a shared tail, where statusLine writes the text and the bar
 * is chosen. A new phase has to be placed in isRunning, enhanceStatus and statusLine together,
 * because the default branches accept it silently.
 */
#include "BrindlecoveDirect/Models/EnhancePresenter.h"

#include "BrindlecoveDirect/Models/EnhanceDownloadStrings.h"

#include "platform/text/Format.h"

#include <algorithm>
#include <fmt/format.h>
#include <cmath>

namespace bc::models {

using Phase = DownloadSnapshot::Phase;

bool isRunning(Phase phase) {
    return phase == Phase::retrying || phase == Phase::downloading || phase == Phase::waitingForNetwork ||
           phase == Phase::verifying || phase == Phase::installing;
}

// Paused and failed downloads keep their row although isRunning is false for them: both still have
// something to tell and may carry a button.
bool showsStatusRow(Phase phase) { return phase != Phase::notInstalled && phase != Phase::installed; }

double downloadFraction(std::int64_t received, std::int64_t total) {
    // Also keeps the division from meeting a zero. 50 of 200 gives 0.25 and 210 of 200 is cut to
    // 1; the lower end is not clamped, so received is expected to be 0 or more.
    if (total < 1) return 0;
    return std::min(1.0, static_cast<double>(received) / static_cast<double>(total));
}

std::string bytesText(std::int64_t received, std::int64_t total) {
    return fmt::format("{} of {}", formatByteCount(received), formatByteCount(total));
}

namespace {

std::string statusLine(const DownloadSnapshot& d) {
    const std::string bytes = bytesText(d.received, d.total);
    switch (d.phase) {
    case Phase::retrying: {
        // Written as a negated comparison so that NaN lands here too, along with zero and a retry
        // time already past.
        if (!(d.secondsToRetry > 0)) return fmt::format("Reconnecting… · {}", bytes);
        // Rounding up keeps a wait that is still running from reading 0 s: 0.2 shows 1, 12.4 shows
        // 13. The cap has to come before the cast, since converting a double outside the integer's
        // range, infinity included, is undefined.
        const double seconds = std::min(std::ceil(d.secondsToRetry), 1e9);
        const auto n = std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds));
        return fmt::format("Connection interrupted · trying again in {} s · {}", formatInteger(n), bytes);
    }
    case Phase::waitingForNetwork:
        return fmt::format("Waiting for an internet connection · continues by itself · {}", bytes);
    case Phase::verifying:
        return "Checking the download…";
    case Phase::installing:
        return "Preparing Enhance for this computer… (about a minute)";
    case Phase::downloading: {
        if (d.connecting) {
            if (d.received < 1) return fmt::format("Starting the download… ({})", formatByteCount(d.total));
            return fmt::format("Resuming the download · {}", bytes);
        }
        std::string line = fmt::format("Downloading Enhance · {} · {}", percentText(downloadFraction(d.received, d.total)), bytes);
        // A rate of zero drops out of the line, while a missing time left gets a placeholder, so
        // the line ends with a word on time either way.
        if (d.bytesPerSecond > 0) line += " · " + d.speedText;
        line += d.timeLeftText ? " · " + *d.timeLeftText : std::string(" · estimating time left…");
        return line;
    }
    // Phases at rest do not get this far: enhanceStatus returns for them before it asks for a
    // line.
    default:
        return {};
    }
}

}  // namespace

EnhanceStatus enhanceStatus(const DownloadSnapshot& d) {
    EnhanceStatus status;
    const double fraction = downloadFraction(d.received, d.total);
    switch (d.phase) {
    case Phase::installed:
        status.kind = EnhanceStatus::Kind::ready;
        status.symbol = "checkmark.circle";
        status.text = "Enhance is ready";
        return status;
    case Phase::failed:
        status.kind = EnhanceStatus::Kind::failed;
        status.symbol = "exclamationmark.triangle";
        status.text = d.failureText;
        if (d.retryHelps) status.button = "Try Again";
        return status;
    case Phase::notInstalled:
        // Tested before the offer is built, so a build with nothing to fetch shows no download
        // button.
        if (!d.canDownload) {
            status.kind = EnhanceStatus::Kind::unavailable;
            status.symbol = "exclamationmark.triangle";
            status.text = download_texts::kNotInBuild;
            return status;
        }
        status.kind = EnhanceStatus::Kind::offer;
        status.symbol = "arrow.down.circle";
        status.button = fmt::format("Download Enhance ({})", formatByteCount(d.total));
        return status;
    case Phase::paused:
        status.kind = EnhanceStatus::Kind::progress;
        status.bar = EnhanceStatus::Bar::determinate;
        status.fraction = fraction;
        status.barName = "Enhance download progress";
        status.text = fmt::format("Paused at {} · {}", percentText(fraction), bytesText(d.received, d.total));
        status.button = "Resume";
        return status;
    default:
        break;
    }
    status.kind = EnhanceStatus::Kind::progress;
    status.text = statusLine(d);
    status.ticks = true;
    status.fraction = fraction;
    // No Pause for these two: the button stays empty. The byte counts say nothing about how far
    // checking or installing has come, hence the bar without a share.
    if (d.phase == Phase::verifying || d.phase == Phase::installing) {
        status.bar = EnhanceStatus::Bar::indeterminate;
        status.barName = "Preparing Enhance";
    } else if (d.phase == Phase::downloading && d.connecting && d.received == 0) {
        // With no bytes yet there is no share to draw. A resumed download that already has some
        // takes the branch below and keeps its filled bar while it connects.
        status.bar = EnhanceStatus::Bar::indeterminate;
        status.barName = "Starting the Enhance download";
        status.button = "Pause";
    } else {
        status.bar = EnhanceStatus::Bar::determinate;
        status.barName = "Enhance download progress";
        status.button = "Pause";
    }
    return status;
}

std::string offerSizeLine(std::int64_t downloadBytes) {
    return fmt::format("{} one-time download", formatByteCount(downloadBytes));
}

}  // namespace bc::models
