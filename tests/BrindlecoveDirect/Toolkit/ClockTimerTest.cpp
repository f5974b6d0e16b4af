/*
 * Tests a single-shot timer that waits on a given clock and runs its callback from the event loop.
 * One test uses the real clock and checks the thread; the other uses a manual clock, where the
 * delay passes only when the test says so.
 */
#include "BrindlecoveDirect/Toolkit/ClockTimer.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace bc::toolkit {
namespace {

using namespace std::chrono_literals;

TEST(ClockTimer, TheSteadyClocksTimeoutRunsOnTheEventLoopThread) {
    const std::thread::id gui = std::this_thread::get_id();
    int fired = 0;
    bool onGui = false;
    ClockTimer timer(steadyClock(), [&] {
        ++fired;
        onGui = std::this_thread::get_id() == gui;
    });
    timer.start(1ms);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired > 0; }, 10000));
    EXPECT_TRUE(onGui);
    QTest::qWait(20);
    EXPECT_EQ(fired, 1) << "single shot";
}

TEST(ClockTimer, ItFiresOnceItsDelayHasPassedUnlessStoppedRestartedOrDestroyed) {
    ManualClock clock;
    int fired = 0;
    auto timer = std::make_unique<ClockTimer>(clock, [&] { ++fired; });
    // Advancing the clock makes a timeout due; processing events then delivers it.
    const auto advance = [&](std::chrono::milliseconds step) {
        clock.advance(step);
        QCoreApplication::processEvents();
    };

    timer->start(100ms);
    advance(99ms);
    EXPECT_EQ(fired, 0) << "before its delay";
    advance(1ms);
    EXPECT_EQ(fired, 1);

    // Started again, the wait counts from then.
    timer->start(100ms);
    advance(60ms);
    timer->start(100ms);
    // 120 ms since the first start but 60 since the second; 40 more complete the new 100.
    advance(60ms);
    EXPECT_EQ(fired, 1) << "the first start still counted";
    advance(40ms);
    EXPECT_EQ(fired, 2);

    timer->start(100ms);
    timer->stop();
    advance(200ms);
    EXPECT_EQ(fired, 2) << "fired after stop";

    // Fired but not yet delivered when it goes away: nothing runs.
    timer->start(100ms);
    // The helper is not used here, as it would deliver the timeout at once.
    clock.advance(100ms);
    timer.reset();
    QCoreApplication::processEvents();
    EXPECT_EQ(fired, 2) << "fired after its timer was destroyed";
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace bc::toolkit
