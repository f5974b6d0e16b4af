#pragma once
// When the program may ask for a review: a small record of export history
// (how many exports succeeded, on which days) and of the last request.
// Stored as compact JSON; dates as seconds since 2001-01-01 00:00:00 UTC.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace bc {

struct ReviewPromptPolicy {
    using Date = std::chrono::system_clock::time_point;

    // 120 days.
    static constexpr double kPromptInterval = 10'368'000;

    std::int64_t successfulExports = 0;
    std::set<std::string> exportDays;  // "2026-1-5": no leading zeros
    std::optional<std::string> lastPromptVersion;
    std::optional<Date> lastPrompt;

    bool operator==(const ReviewPromptPolicy&) const = default;

    // Adds one run's completed exports; a day key from the date's year,
    // month and day in the time zone `zone` (an IANA name; empty: local).
    void recordExports(std::int64_t count, Date date, std::string_view zone = {});
    bool shouldPrompt(std::string_view version, Date now, std::int64_t exports, std::int64_t failures) const;
    void markPrompted(std::string_view version, Date date);

    // The day key of a civil date.
    static std::string dayKey(int year, unsigned month, unsigned day);

    std::string toJson() const;
    // None for anything that is not an object with the two required keys of
    // the right types, or has an optional key of the wrong type.
    static std::optional<ReviewPromptPolicy> fromJson(std::string_view bytes);
};

}  // namespace bc
