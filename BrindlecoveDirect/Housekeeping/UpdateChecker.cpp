/*
 * Looks up the newest version on a worker thread and turns the outcome into a one-sentence message
 * on the main thread. A check asks for the version document, accepts it only when both fields are
 * usable, and compares its version with the caller's. The three ways to fail stay apart: no
 * service configured, a transfer that throws, and a reply that cannot be used. Listeners hear of a
 * changed message or checking flag through one signal.
 */
#include "BrindlecoveDirect/Housekeeping/UpdateChecker.h"

#include <QString>
#include <QUrl>

#include <cctype>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/concurrency/RunBlocking.h"
#include "platform/net/HttpGet.h"

namespace bc::housekeeping {

namespace {
constexpr std::string_view kUnreachable = "Couldn’t reach the update service. Check your internet connection.";
constexpr std::string_view kUnreadable = "Couldn’t check for updates right now.";
constexpr std::string_view kNoService = "This build of Brindlecove has no update service to check with.";
}  // namespace

std::string UpdateChecker::configuredBase() { return BRINDLECOVE_UPDATE_SERVICE_URL; }

UpdateChecker::Fetch UpdateChecker::httpFetch(bool allowLoopbackHttp, std::chrono::milliseconds timeout) {
    return [allowLoopbackHttp, timeout](const std::string& url, const CancellationCheck& cancelled) {
        net::HttpGetOptions options;
        options.policy.allowLoopbackHttp = allowLoopbackHttp;
        options.timeout = timeout;
        const auto reply = net::httpGet(url, options, cancelled);
        return Reply{reply.status, reply.body};
    };
}

UpdateChecker::UpdateChecker(std::string base, Fetch fetch, std::string scheme, QObject* parent)
    : QObject(parent), base_(std::move(base)), fetch_(std::move(fetch)), scheme_(std::move(scheme)) {}

// "base" and "base/" both give "base/v1/version", so the configured address may end in a slash or
// not.
std::string UpdateChecker::versionURL(std::string_view base) {
    std::string url(base);
    if (url.empty() || url.back() != '/') url += '/';
    return url + "v1/version";
}

std::optional<UpdateChecker::Latest> UpdateChecker::latestVersion(const CancellationCheck& cancelled) const {
    const auto reply = fetch_(versionURL(base_), cancelled);  // transport failures propagate
    // The status is not looked at: what the reply carries decides.
    const auto document = nlohmann::json::parse(reply.body, nullptr, false);
    // With exceptions turned off, a body that is not JSON comes back as a discarded value, so an
    // error page ends here as unreadable instead of looking like a transport failure.
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    const auto version = document.find("version");
    const auto download = document.find("download");
    if ((version != document.end() && !version->is_string()) || (download != document.end() && !download->is_string()))
        return std::nullopt;
    // Both fields are needed: a version without an address, or the reverse, counts as unreadable.
    if (version == document.end() || download == document.end()) return std::nullopt;
    const auto address = download->get<std::string>();
    // Only an address of the expected scheme may reach the system's opener.
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    // The host check refuses addresses that parse and have the right scheme but name no server.
    if (!url.isValid() || url.scheme() != QString::fromStdString(scheme_) || url.host().isEmpty()) return std::nullopt;
    return Latest{version->get<std::string>(), address};
}

Task<std::optional<std::string>> UpdateChecker::check(std::string current) {
    std::optional<std::string> result;
    // Returns before the checking flag is raised, so a build without a service never shows a check
    // in progress.
    if (!hasService()) {
        setMessage(std::string(kNoService));
        co_return result;
    }
    setChecking(true);
    try {
        // The worker reads base_, fetch_ and scheme_ through this; they are not written after
        // construction, so no lock is needed. The message and the flag are touched only after the
        // await.
        auto asking = runBlocking([this](const CancellationCheck& cancelled) { return latestVersion(cancelled); });
        const auto latest = co_await asking;
        if (!latest) {
            setMessage(std::string(kUnreadable));
        } else if (compareVersions(latest->version, current) > 0) {
            setMessage(fmt::format("Brindlecove {} is available.", latest->version));
            result = latest->download;
        } else {
            setMessage(fmt::format("You have the latest version ({}).", current));
        }
    } catch (...) {
        setMessage(std::string(kUnreachable));
    }
    // Lowered after the message is set, so a listener told that checking ended already finds the
    // new result.
    setChecking(false);
    co_return result;
}

void UpdateChecker::clearMessage() { setMessage(std::nullopt); }

// Walks both strings in step. For "1.10" and "1.9" the "1" and "." match, then the runs "10" and
// "9" are compared and the first string is newer.
int UpdateChecker::compareVersions(std::string_view a, std::string_view b) {
    // The cast is needed because isdigit is undefined for negative char values, which bytes
    // outside ASCII can be.
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t endA = i, endB = j;
            while (endA < a.size() && digit(a[endA])) ++endA;
            while (endB < b.size() && digit(b[endB])) ++endB;
            auto runA = a.substr(i, endA - i), runB = b.substr(j, endB - j);
            // Leading zeros carry no value: "01" equals "1".
            while (runA.size() > 1 && runA.front() == '0') runA.remove_prefix(1);
            while (runB.size() > 1 && runB.front() == '0') runB.remove_prefix(1);
            // Without leading zeros the longer run is the larger number, and runs of equal length
            // order as text. Nothing is converted to an integer, so no run is too long.
            if (runA.size() != runB.size()) return runA.size() < runB.size() ? -1 : 1;
            if (const int order = runA.compare(runB); order != 0) return order < 0 ? -1 : 1;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // One string is a prefix of the other here, and the longer one counts as newer: "1.2.0" comes
    // after "1.2".
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

void UpdateChecker::setChecking(bool checking) {
    if (isChecking_ == checking) return;
    isChecking_ = checking;
    emit changed(Field::isChecking);
}

// An equal message emits nothing, so a repeated check with the same outcome raises no second
// signal for it.
void UpdateChecker::setMessage(std::optional<std::string> message) {
    if (message_ == message) return;
    message_ = std::move(message);
    emit changed(Field::message);
}

}  // namespace bc::housekeeping
