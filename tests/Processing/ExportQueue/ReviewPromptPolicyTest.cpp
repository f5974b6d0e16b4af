/*
 * Exercises the record that decides whether to ask for a review after an export run. recordExports
 * adds finished exports and their calendar day, markPrompted notes a version and a moment, and
 * shouldPrompt weighs both against the counts of the current run. Every moment is passed in, so
 * results don't depend on the machine's clock. The last test takes the record through its JSON
 * form and back.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Processing/ExportQueue/ReviewPromptPolicy.h"
#include "platform/concurrency/Clock.h"

namespace bc {
namespace {

using Date = ReviewPromptPolicy::Date;
using namespace std::chrono_literals;

const Date january5(std::chrono::seconds(1767571200));  // 2026-01-05T00:00:00Z

// The smallest record that passes: two exports on two different days. Taking away either one
// export or one day makes shouldPrompt refuse, as the cases below show.
ReviewPromptPolicy dueRecord() {
    ReviewPromptPolicy policy;
    policy.recordExports(1, january5 - 48h, "UTC");
    policy.recordExports(1, january5, "UTC");
    return policy;
}

TEST(ReviewPromptPolicyTest, AsksOnlyWhenEveryTestPasses) {
    const auto due = dueRecord();
    ASSERT_EQ(due.exportDays, (std::set<std::string>{"2026-1-3", "2026-1-5"}));
    struct Case {
        const char* name;
        std::function<void(ReviewPromptPolicy&)> change;
        std::int64_t exports;
        std::int64_t failures;
        bool expected;
    };
    // A negative ago puts the question after january5, as when a clock was set back since.
    const auto promptedAgo = [](std::chrono::seconds ago, const char* version) {
        return [=](ReviewPromptPolicy& p) { p.markPrompted(version, january5 - ago); };
    };
    // 120 days are 10,368,000 s, and the limit itself already counts as long enough. 20,000,000 s
    // is about 231 days, so in that case only the matching version 1.4 can cause the refusal.
    const Case cases[] = {
        {"due", [](ReviewPromptPolicy&) {}, 1, 0, true},
        {"nothing exported in the run", [](ReviewPromptPolicy&) {}, 0, 0, false},
        {"a failure in the run", [](ReviewPromptPolicy&) {}, 1, 1, false},
        {"one export in all", [](ReviewPromptPolicy& p) { p.successfulExports = 1; }, 1, 0, false},
        {"one day only", [](ReviewPromptPolicy& p) { p.exportDays = {"2026-1-5"}; }, 1, 0, false},
        {"asked exactly 120 days ago", promptedAgo(10'368'000s, "1.3"), 1, 0, true},
        {"asked a second less", promptedAgo(10'367'999s, "1.3"), 1, 0, false},
        {"asked in the future", promptedAgo(-3600s, "1.3"), 1, 0, false},
        {"asked for this version long ago", promptedAgo(20'000'000s, "1.4"), 1, 0, false},
        {"version without a date", [](ReviewPromptPolicy& p) { p.lastPromptVersion = "1.3"; }, 1, 0, true},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy, so none builds on the one before.
        auto policy = due;
        c.change(policy);
        EXPECT_EQ(policy.shouldPrompt("1.4", january5, c.exports, c.failures), c.expected) << c.name;
    }
}

TEST(ReviewPromptPolicyTest, RecordsRunsByCalendarDayWithoutLeadingZeros) {
    ReviewPromptPolicy policy;
    // A run without exports must not add its day either, hence the comparison with an untouched
    // record.
    policy.recordExports(0, january5, "UTC");
    EXPECT_EQ(policy, ReviewPromptPolicy());
    policy.recordExports(2, january5 + 1h, "UTC");
    EXPECT_EQ(policy.successfulExports, 2);
    EXPECT_EQ(policy.exportDays, (std::set<std::string>{"2026-1-5"}));
    // The same moment is still 4 January in New York.
    policy.recordExports(1, january5 + 1h, "America/New_York");
    // 01:00 UTC is 20:00 the evening before in New York, so the zone passed in picks the day.
    EXPECT_EQ(policy.exportDays, (std::set<std::string>{"2026-1-4", "2026-1-5"}));
    EXPECT_EQ(ReviewPromptPolicy::dayKey(2025, 3, 7), "2025-3-7");
}

TEST(ReviewPromptPolicyTest, StoredFormRoundTripsAndRefusesBadShapes) {
    auto policy = dueRecord();
    policy.markPrompted("1.4", january5);
    const auto json = policy.toJson();
    // The date is stored in seconds since 2001-01-01 UTC: 1,767,571,200 - 978,307,200 =
    // 789,264,000.
    EXPECT_NE(json.find("\"lastPrompt\":789264000"), std::string::npos) << json;
    EXPECT_EQ(ReviewPromptPolicy::fromJson(json), policy);
    // With no question asked yet, the prompt keys are left out, not written as null.
    EXPECT_EQ(ReviewPromptPolicy().toJson(), R"({"exportDays":[],"successfulExports":0})");

    EXPECT_TRUE(ReviewPromptPolicy::fromJson(R"({"successfulExports":1,"exportDays":[],"other":true})"));
    // Both main keys are required and the count must be a whole number. 1e300 is valid JSON but
    // fits no date.
    const char* refused[] = {
        "not json",
        "[]",
        R"({"successfulExports":1})",
        R"({"exportDays":[]})",
        R"({"successfulExports":"1","exportDays":[]})",
        R"({"successfulExports":1.5,"exportDays":[]})",
        R"({"successfulExports":1,"exportDays":[3]})",
        R"({"successfulExports":1,"exportDays":[],"lastPromptVersion":4})",
        R"({"successfulExports":1,"exportDays":[],"lastPrompt":"yesterday"})",
        R"({"successfulExports":1,"exportDays":[],"lastPrompt":1e300})",
    };
    for (const auto* text : refused) EXPECT_FALSE(ReviewPromptPolicy::fromJson(text)) << text;
    const auto fractional = ReviewPromptPolicy::fromJson(R"({"successfulExports":2,"exportDays":["2026-1-5"],"lastPrompt":0.5})");
    ASSERT_TRUE(fractional && fractional->lastPrompt);
    EXPECT_EQ(*fractional->lastPrompt, *wallTimeFromSecondsSince2001(0.5));
}

}  // namespace
}  // namespace bc
