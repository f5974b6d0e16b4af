/*
 * An update checker with no service behind it: its base is empty, its ready-made fetch throws when
 * called, and a check ends at once with no value. What it does keep is a busy flag and an optional
 * message, whose setters signal listeners through `changed`.
 */
#include "BrindlecoveDirect/WorkspaceModel/UpdateChecker.h"

#include <stdexcept>
#include <utility>

namespace bc {

std::string UpdateChecker::configuredBase() { return {}; }

UpdateChecker::Fetch UpdateChecker::httpFetch(bool) {
    return [](const std::string&, const CancellationCheck&) -> Reply {
        throw std::runtime_error("No update service is configured.");
    };
}

UpdateChecker::UpdateChecker(std::string base, Fetch fetch, std::string scheme, QObject* parent)
    : QObject(parent), base_(std::move(base)), fetch_(std::move(fetch)), scheme_(std::move(scheme)) {}

Task<std::optional<std::string>> UpdateChecker::check(std::string) { co_return std::nullopt; }

std::optional<UpdateChecker::Latest> UpdateChecker::latestVersion(const CancellationCheck&) const { return std::nullopt; }

void UpdateChecker::clearMessage() { setMessage(std::nullopt); }

int UpdateChecker::compareVersions(std::string_view a, std::string_view b) { return a.compare(b); }

// Adds a slash only where the base lacks one, so "base" and "base/" both give "base/v1/version".
std::string UpdateChecker::versionURL(std::string_view base) {
    std::string url(base);
    if (url.empty() || url.back() != '/') url += '/';
    return url + "v1/version";
}

// Signals only a real change, and after storing it, so a listener that reads the flag back sees
// the new value.
void UpdateChecker::setChecking(bool checking) {
    if (isChecking_ == checking) return;
    isChecking_ = checking;
    emit changed(Field::isChecking);
}

// An empty optional means no message; clearing twice signals once.
void UpdateChecker::setMessage(std::optional<std::string> message) {
    if (message_ == message) return;
    message_ = std::move(message);
    emit changed(Field::message);
}

}  // namespace bc
