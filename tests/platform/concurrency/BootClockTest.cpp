// The boot-time clock: it runs ahead of the monotonic one by the time spent
// suspended, and its timers fire in deadline order and can be withdrawn.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <time.h>

#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/Sleep.h"
#include "platform/concurrency/TaskHandle.h"

namespace bc {
namespace {

using namespace std::chrono_literals;

TEST(BootClock, CountsFromBootAndFiresTimersInOrder) {
    Clock& clock = bootClock();
    timespec monotonic{};
    ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
    // The monotonic time is read first, so this holds even on a machine that was never suspended.
    EXPECT_GE(clock.now(), std::chrono::seconds(monotonic.tv_sec) + std::chrono::nanoseconds(monotonic.tv_nsec));

    std::mutex mutex;
    std::condition_variable fired;
    std::vector<int> order;
    const auto note = [&](int which) {
        // `which` is copied because it is a parameter of the outer lambda and is gone by the time
        // the timer fires.
        return [&, which] {
            std::lock_guard lock(mutex);
            order.push_back(which);
            fired.notify_all();
        };
    };
    const auto start = clock.now();
    // The timers are added out of deadline order, so {1, 2} can only come from sorting by
    // deadline. Had the 20 ms timer not been withdrawn, the first two entries would be 1 and 99.
    clock.addTimer(start + 40ms, note(2));
    const auto withdrawn = clock.addTimer(start + 20ms, note(99));
    clock.addTimer(start + 10ms, note(1));
    EXPECT_TRUE(clock.cancelTimer(withdrawn));
    std::unique_lock lock(mutex);
    fired.wait(lock, [&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GE(clock.now(), start + 40ms);
    EXPECT_FALSE(clock.cancelTimer(withdrawn));
}

TEST(BootClock, SleepsOnItEndAndCancel) {
    ManualExecutor executor;
    bool woke = false;
    auto nap = spawn(executor, [&]() -> Task<void> {
        co_await sleepFor(5ms, bootClock());
        woke = true;
    });
    // The wake-up depends on real time passing, so the executor has to be run until the task is
    // done.
    executor.runUntil([&] { return nap.done(); });
    EXPECT_TRUE(woke);

    auto longNap = spawn(executor, [&]() -> Task<void> { co_await sleepFor(1h, bootClock()); });
    // Brings the task as far as its sleep, so that the cancellation meets a pending timer and must
    // end an hour's wait early.
    executor.runAll();
    longNap.cancel();
    executor.runUntil([&] { return longNap.done(); });
    EXPECT_THROW(longNap.get(), CancellationError);
}

}  // namespace
}  // namespace bc
