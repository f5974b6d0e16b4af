/*
 * Runs coroutines on a ManualExecutor and sleeps them on a ManualClock, so time passes only when a
 * test advances it and tasks move only when the executor runs. Each step therefore needs both:
 * advance or cancel, then runAll(). One test sleeps in real time, and the last converts between
 * wall time and seconds since 2001.
 */
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/Sleep.h"
#include "platform/concurrency/TaskHandle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

namespace bc {
namespace {

using namespace std::chrono_literals;

// Cancellation becomes a log entry and the task ends normally. `note` is held by value, while
// `clock` and `log` must outlive the task.
Task<void> napThenNote(ManualClock& clock, std::vector<std::string>& log, std::chrono::seconds nap, std::string note) {
    try {
        co_await sleepFor(nap, clock);
        log.push_back(note);
    } catch (const CancellationError&) {
        log.push_back(note + " cancelled");
    }
}

TEST(ClockTest, ManualSleepsEndInDeadlineOrderOnlyWhenTheClockReachesThem) {
    ManualExecutor executor;
    ManualClock clock;
    std::vector<std::string> log;
    auto late = spawn(executor, napThenNote(clock, log, 120s, "late"));
    auto early = spawn(executor, napThenNote(clock, log, 30s, "early"));
    // Both tasks must reach their sleep before time moves, since the deadlines count from there.
    executor.runAll();
    EXPECT_EQ(clock.pendingTimers(), 2u);

    clock.advance(29s);
    executor.runAll();
    EXPECT_TRUE(log.empty());

    // 29 + 91 = 120, exactly the later deadline, so a timer due at the very time reached must
    // fire.
    clock.advance(91s);  // both fall due in one step
    executor.runAll();
    EXPECT_EQ(log, (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(clock.now(), std::chrono::nanoseconds(120s));
    EXPECT_TRUE(late.done());
    EXPECT_TRUE(early.done());
}

TEST(ClockTest, CancellingASleepEndsItAtOnceAndLeavesNoTimer) {
    ManualExecutor executor;
    ManualClock clock;
    std::vector<std::string> log;
    auto task = spawn(executor, napThenNote(clock, log, 120s, "nap"));
    executor.runAll();
    task.cancel();
    executor.runAll();
    EXPECT_EQ(log, (std::vector<std::string>{"nap cancelled"}));
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ClockTest, SteadySleepStillWakes) {
    ManualExecutor executor;
    bool woke = false;
    auto task = spawn(executor, [&]() -> Task<void> {
        co_await sleepFor(5ms);
        woke = true;
    });
    executor.runUntil([&] { return task.done(); });
    EXPECT_TRUE(woke);
}

TEST(ClockTest, ReferenceDateConversionBothWays) {
    const Clock::WallTime january5(std::chrono::seconds(1767571200));  // 2026-01-05T00:00:00Z
    // 2001 began at Unix second 978307200, and 1767571200 - 978307200 = 789264000.
    EXPECT_DOUBLE_EQ(secondsSince2001(january5), 789264000.0);
    EXPECT_EQ(wallTimeFromSecondsSince2001(789264000.0), january5);
    EXPECT_EQ(wallTimeFromSecondsSince2001(0.5)->time_since_epoch(),
              std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::duration<double>(978307200.5)));
    // NaN, infinity and finite values too large for the wall-clock type give no result.
    EXPECT_FALSE(wallTimeFromSecondsSince2001(NAN));
    EXPECT_FALSE(wallTimeFromSecondsSince2001(INFINITY));
    EXPECT_FALSE(wallTimeFromSecondsSince2001(1e300));
}

}  // namespace
}  // namespace bc
