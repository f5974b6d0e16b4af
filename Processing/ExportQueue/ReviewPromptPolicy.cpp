/*
 * Keeps a tally of successful exports and of the distinct days they fell on, and decides from it
 * whether a prompt may be shown. recordExports fills the tally, shouldPrompt only reads it, and
 * markPrompted stores the version and time that hold back the next prompt. toJson and fromJson
 * carry the same fields to and from text.
 */
#include "Processing/ExportQueue/ReviewPromptPolicy.h"

#include <QByteArray>
#include <QDateTime>
#include <QTimeZone>

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/concurrency/Clock.h"
#include "platform/text/Format.h"

namespace bc {

std::string ReviewPromptPolicy::dayKey(int year, unsigned month, unsigned day) {
    return formatInteger(year) + "-" + formatInteger(month) + "-" + formatInteger(day);
}

void ReviewPromptPolicy::recordExports(std::int64_t count, Date date, std::string_view zone) {
    if (count <= 0) return;
    successfulExports += count;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
    // The zone decides the day: 23:30 UTC on 5 January 2026 gives 2026-1-6 in Europe/Berlin. An
    // unknown zone name falls back to UTC.
    const QTimeZone timeZone = zone.empty()
                                   ? QTimeZone::systemTimeZone()
                                   : QTimeZone(QByteArray(zone.data(), static_cast<qsizetype>(zone.size())));
    const QDate civil = QDateTime::fromMSecsSinceEpoch(millis, timeZone.isValid() ? timeZone : QTimeZone::utc()).date();
    // A set, so several runs on one day count as a single day.
    exportDays.insert(dayKey(civil.year(), static_cast<unsigned>(civil.month()), static_cast<unsigned>(civil.day())));
}

bool ReviewPromptPolicy::shouldPrompt(std::string_view version, Date now, std::int64_t exports,
                                      std::int64_t failures) const {
    if (exports < 1) return false;
    if (failures != 0) return false;
    // The arguments are not added to the stored tally, so a run counts here only once
    // recordExports has taken it in.
    if (successfulExports < 2) return false;
    if (exportDays.size() < 2) return false;
    if (lastPromptVersion && *lastPromptVersion == version) return false;
    if (lastPrompt) {
        // After 119 days the answer is still no, after exactly 120 this test passes. If the clock
        // was set back, the interval is negative and also blocks the prompt.
        const double interval = std::chrono::duration<double>(now - *lastPrompt).count();
        if (!std::isnan(interval) && interval < kPromptInterval) return false;
    }
    return true;
}

void ReviewPromptPolicy::markPrompted(std::string_view version, Date date) {
    lastPromptVersion = std::string(version);
    lastPrompt = date;
}

std::string ReviewPromptPolicy::toJson() const {
    nlohmann::json document = {{"successfulExports", successfulExports}, {"exportDays", nlohmann::json::array()}};
    for (const auto& day : exportDays) document["exportDays"].push_back(day);
    if (lastPromptVersion) document["lastPromptVersion"] = *lastPromptVersion;
    if (lastPrompt) document["lastPrompt"] = secondsSince2001(*lastPrompt);
    // Invalid UTF-8 in a string is replaced; the default handler would throw.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<ReviewPromptPolicy> ReviewPromptPolicy::fromJson(std::string_view bytes) {
    // Parsing without exceptions: malformed text gives a discarded value, tested next.
    const auto document = nlohmann::json::parse(bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    ReviewPromptPolicy policy;
    const auto exports = document.find("successfulExports");
    if (exports == document.end() || !exports->is_number_integer()) return std::nullopt;
    policy.successfulExports = exports->get<std::int64_t>();
    const auto days = document.find("exportDays");
    if (days == document.end() || !days->is_array()) return std::nullopt;
    for (const auto& day : *days) {
        if (!day.is_string()) return std::nullopt;
        policy.exportDays.insert(day.get<std::string>());
    }
    // An absent key is fine, but one present with null has the wrong type and rejects the whole
    // record.
    if (const auto version = document.find("lastPromptVersion"); version != document.end()) {
        if (!version->is_string()) return std::nullopt;
        policy.lastPromptVersion = version->get<std::string>();
    }
    if (const auto prompt = document.find("lastPrompt"); prompt != document.end()) {
        if (!prompt->is_number()) return std::nullopt;
        const auto date = wallTimeFromSecondsSince2001(prompt->get<double>());
        if (!date) return std::nullopt;
        policy.lastPrompt = *date;
    }
    return policy;
}

}  // namespace bc
