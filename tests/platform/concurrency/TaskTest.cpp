/*
 * Checks coroutine tasks from their first step to the freeing of their frames, mostly on a
 * ManualExecutor that the test thread steps by hand, which makes the order of steps exact. Small
 * coroutines write to a shared log that the test compares as a whole, so an extra, missing or
 * misplaced step shows. The usual path is spawn, then runOne or runAll to drive the queue, then
 * get on the handle for the value or the exception. Where a sleep or a pool job must finish first,
 * runUntil waits for a condition instead, since runAll returns while a sleep is still pending.
 */
#include "platform/concurrency/ActorLock.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/RunBlocking.h"
#include "platform/concurrency/Sleep.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/concurrency/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bc {
namespace {

using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// Never suspends, so one turn or one await runs it to its end. The log is held by reference and
// must outlive the task.
Task<int> noted(Log& log, std::string note, int value) {
    log.push_back(std::move(note));
    co_return value;
}

// Yields after the last entry too, so n steps take n + 1 turns: with steps = 2 the third turn
// merely ends the coroutine.
Task<void> stepper(Log& log, std::string name, int steps) {
    for (int i = 0; i < steps; ++i) {
        log.push_back(name + std::to_string(i));
        co_await yieldOnce();
    }
}

Task<int> stepsThen(Log& log, std::string name, int steps, int value) {
    co_await stepper(log, std::move(name), steps);
    co_return value;
}

// The yield moves the throw to a later turn, when an awaiter is already suspended and has to be
// resumed with the exception.
Task<int> failsAfterAYield(std::string message) {
    co_await yieldOnce();
    throw std::runtime_error(message);
}

Task<void> sleeper(Log& log, std::chrono::milliseconds duration) {
    log.push_back(isCancelled() ? "start cancelled" : "start");
    try {
        co_await sleepFor(duration);
        log.push_back("woke");
    } catch (const CancellationError&) {
        log.push_back("sleep cancelled");
        // Without the rethrow the task would end normally and its handle would not report the
        // cancellation.
        throw;
    }
}

// Counts live instances, to prove coroutine frames are freed.
struct Tracked {
    static inline std::atomic<int> alive = 0;
    Tracked() { ++alive; }
    // Declaring this suppresses the implicit move constructor, so moves come through here and are
    // counted as well.
    Tracked(const Tracked&) { ++alive; }
    ~Tracked() { --alive; }
};

// The parameter lives in the frame from its creation, the local once it runs.
Task<void> holdsTracked([[maybe_unused]] Tracked parameter, int yields) {
    Tracked local;
    for (int i = 0; i < yields; ++i) co_await yieldOnce();
}

TEST(Task, BodyRunsOnlyWhenSpawnedAndStepped) {
    ManualExecutor executor;
    Log log;
    Task<int> task = noted(log, "ran", 5);
    EXPECT_TRUE(log.empty());
    auto handle = spawn(executor, std::move(task));
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(handle.done());
    // Asking for the result too early is an error, not a wait: this thread is also the one that
    // steps the task.
    EXPECT_THROW(handle.get(), std::logic_error);
    EXPECT_EQ(executor.pending(), 1u);
    EXPECT_TRUE(executor.runOne());
    EXPECT_EQ(log, Log{"ran"});
    EXPECT_TRUE(handle.done());
    EXPECT_EQ(handle.get(), 5);
}

TEST(Task, NestedTaskRunsOnlyWhenAwaited) {
    ManualExecutor executor;
    Log log;
    auto handle = spawn(executor, [&log]() -> Task<int> {
        auto inner = noted(log, "inner", 2);
        log.push_back("made");
        co_await yieldOnce();
        log.push_back("awaiting");
        // The inner task was made before the yield but starts at this await, so it logs after
        // "awaiting"; its 2 becomes 20.
        const int value = co_await std::move(inner);
        log.push_back("after");
        co_return value * 10;
    });
    executor.runAll();
    EXPECT_EQ(log, (Log{"made", "awaiting", "inner", "after"}));
    EXPECT_EQ(handle.get(), 20);
}

TEST(Task, ManualExecutorInterleavesInPostingOrder) {
    ManualExecutor executor;
    Log log;
    // The handles are dropped at once, and the tasks still run to their end.
    spawn(executor, stepper(log, "a", 3));
    spawn(executor, stepper(log, "b", 2));
    EXPECT_TRUE(executor.runOne());
    EXPECT_EQ(log, Log{"a0"});
    // A task spawned later queues behind the steps already posted.
    spawn(executor, [&log]() -> Task<void> {
        log.push_back("c");
        co_return;
    });
    // After a0 the queue is b, a, c. The seven turns are b0, a1, c, b1, a2, then one closing turn
    // each for b and a, to return from their last yields.
    EXPECT_EQ(executor.runAll(), 7u);
    EXPECT_EQ(log, (Log{"a0", "b0", "a1", "c", "b1", "a2"}));
    EXPECT_FALSE(executor.runOne());
}

TEST(Task, ExceptionsReachTheAwaiterAndTheHandle) {
    ManualExecutor executor;
    auto caught = spawn(executor, []() -> Task<std::string> {
        try {
            co_await failsAfterAYield("bad input");
        } catch (const std::runtime_error& error) {
            co_return std::string("caught ") + error.what();
        }
        co_return "not caught";
    });
    // This one failure is read twice, by the awaiting task and by get on the handle, so reading it
    // must not use it up.
    auto uncaught = spawn(executor, failsAfterAYield("escaped"));
    auto awaiting = spawn(executor, [uncaught]() -> Task<std::string> {
        try {
            co_await uncaught;
        } catch (const std::runtime_error& error) {
            co_return std::string("awaited ") + error.what();
        }
        co_return "no exception";
    });
    executor.runAll();
    EXPECT_EQ(caught.get(), "caught bad input");
    EXPECT_THROW(uncaught.get(), std::runtime_error);
    EXPECT_EQ(awaiting.get(), "awaited escaped");
}

TEST(Task, AwaitingAnotherTaskWaitsForItsEnd) {
    ManualExecutor executor;
    Log log;
    auto producer = spawn(executor, stepsThen(log, "p", 3, 21));
    // Handle and name are parameters, so the coroutine frame owns its copies. The captured log is
    // reached through the closure, so consumer must outlive both tasks.
    auto consumer = [&log](TaskHandle<int> task, std::string name) -> Task<int> {
        log.push_back(name + " waits");
        const int value = co_await task;
        log.push_back(name + " got " + std::to_string(value));
        co_return value * 2;
    };
    auto early = spawn(executor, consumer(producer, "early"));
    executor.runAll();
    // Awaiting a task that has ended goes on at once.
    auto late = spawn(executor, consumer(producer, "late"));
    executor.runAll();
    EXPECT_EQ(log, (Log{"p0", "early waits", "p1", "p2", "early got 21", "late waits", "late got 21"}));
    EXPECT_EQ(early.get(), 42);
    EXPECT_EQ(late.get(), 42);
}

TEST(Task, MoveOnlyResults) {
    ManualExecutor executor;
    auto handle = spawn(executor, []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(3); });
    auto outer = spawn(executor, [handle]() -> Task<int> { co_return *(co_await handle) + 1; });
    executor.runAll();
    EXPECT_EQ(outer.get(), 4);
}

TEST(Task, SpawnedCallableKeepsItsCapturesAlive) {
    ManualExecutor executor;
    auto handle = [&] {
        std::string text = "captured";
        // A coroutine lambda reaches its captures through the closure, here a temporary gone
        // before the first turn. So spawn has to keep a closure of its own until the task ends, or
        // text would be read after its destruction.
        return spawn(executor, [text]() -> Task<std::string> {
            co_await yieldOnce();
            co_return text + "!";
        });
    }();
    executor.runAll();
    EXPECT_EQ(handle.get(), "captured!");
}

TEST(Task, CancellingASleepEndsItAndTheAwaiterSeesCancellation) {
    ManualExecutor executor;
    Log log;
    auto sleeping = spawn(executor, sleeper(log, std::chrono::hours(1)));
    auto waiter = spawn(executor, [sleeping]() -> Task<std::string> {
        try {
            co_await sleeping;
        } catch (const CancellationError&) {
            co_return "cancellation";
        }
        co_return "value";
    });
    executor.runAll();
    EXPECT_FALSE(sleeping.done());
    sleeping.cancel();
    // The cancelled sleeper still needs turns to log and rethrow, and the waiter needs one after
    // it.
    executor.runUntil([&] { return waiter.done(); });
    EXPECT_EQ(log, (Log{"start", "sleep cancelled"}));
    EXPECT_TRUE(sleeping.isCancelled());
    EXPECT_THROW(sleeping.get(), CancellationError);
    EXPECT_EQ(waiter.get(), "cancellation");
}

TEST(Task, TaskCancelledBeforeItStartsStillRunsItsBody) {
    // Its own handlers must see the cancellation; the first sleep throws.
    ManualExecutor executor;
    Log log;
    auto handle = spawn(executor, sleeper(log, std::chrono::hours(1)));
    // The task is still queued, so isCancelled is already true on the body's first line.
    handle.cancel();
    executor.runAll();
    EXPECT_EQ(log, (Log{"start cancelled", "sleep cancelled"}));
    EXPECT_THROW(handle.get(), CancellationError);
}

TEST(Task, ShortSleepWakesUp) {
    ManualExecutor executor;
    Log log;
    auto handle = spawn(executor, sleeper(log, 1ms));
    auto zero = spawn(executor, sleeper(log, 0ms));
    executor.runUntil([&] { return handle.done() && zero.done(); });
    EXPECT_NO_THROW(handle.get());
    EXPECT_EQ(log, (Log{"start", "start", "woke", "woke"}));
}

TEST(Task, RunBlockingWorksOnThePoolAndResumesOnTheExecutor) {
    WorkerPool pool(2);
    ManualExecutor executor;
    const auto executorThread = std::this_thread::get_id();
    std::thread::id poolThread, resumedOn;
    auto handle = spawn(executor, [&]() -> Task<int> {
        const int value = co_await runBlocking(pool, [&] {
            poolThread = std::this_thread::get_id();
            return 6;
        });
        // Both ids are compared with the test thread, which steps the executor: the job must have
        // left it and the body must have come back to it.
        resumedOn = std::this_thread::get_id();
        try {
            co_await runBlocking(pool, [] { throw std::runtime_error("pool failure"); });
        } catch (const std::runtime_error&) {
            // The 7 proves that the second job's exception arrived here; had it been lost, the
            // last return would give 6.
            co_return value + 1;
        }
        co_return value;
    });
    executor.runUntil([&] { return handle.done(); });
    EXPECT_EQ(handle.get(), 7);
    EXPECT_NE(poolThread, executorThread);
    EXPECT_EQ(resumedOn, executorThread);
}

TEST(Task, CancellationReachesTheAwaitedPoolJob) {
    // Two threads are needed: both jobs hold theirs until cancelled, so with one the second job
    // would not start and the wait for both flags would not end.
    WorkerPool pool(2);
    ManualExecutor executor;
    std::atomic<bool> checkStarted = false, tokenStarted = false;
    auto byCheck = spawn(executor, [&]() -> Task<int> {
        co_return co_await runBlocking(pool, [&](const CancellationCheck& check) {
            checkStarted = true;
            for (;;) {
                check();
                std::this_thread::sleep_for(100us);
            }
            // The loop ends only by check throwing; this return just gives the lambda its int
            // result.
            return 0;
        });
    });
    // A job that takes the token decides itself: this one ends normally, and
    // the task waits for it and gets its value.
    auto byToken = spawn(executor, [&]() -> Task<int> {
        co_return co_await runBlocking(pool, [&](StopToken token) {
            tokenStarted = true;
            while (!token.stop_requested()) std::this_thread::sleep_for(100us);
            return 5;
        });
    });
    executor.runUntil([&] { return checkStarted && tokenStarted; });
    byCheck.cancel();
    byToken.cancel();
    executor.runUntil([&] { return byCheck.done() && byToken.done(); });
    EXPECT_THROW(byCheck.get(), CancellationError);
    EXPECT_EQ(byToken.get(), 5);
}

TEST(Task, CancellationReachesAPoolJobWaitingForAnActor) {
    WorkerPool pool(1);
    ManualExecutor executor;
    ActorLock actor;
    actor.lock();  // a long operation of the service
    auto handle = spawn(executor, [&]() -> Task<void> {
        co_await runBlocking(pool, [&](const CancellationCheck& check) { ActorLock::Guard guard(actor, check); });
    });
    // Waiting until the job queues for the lock makes the cancellation hit it there. The test
    // holds the lock until the end, so the job cannot finish by getting it.
    executor.runUntil([&] { return actor.waiting() == 1; });
    handle.cancel();
    executor.runUntil([&] { return handle.done(); });
    EXPECT_THROW(handle.get(), CancellationError);
    EXPECT_EQ(actor.waiting(), 0u);
    actor.unlock();
}

TEST(Task, AwaitCancellingForwardsTheAwaitersCancellation) {
    ManualExecutor executor;
    Log log;
    auto inner = spawn(executor, sleeper(log, std::chrono::hours(1)));
    auto outer = spawn(executor, [inner]() -> Task<void> { co_await awaitCancelling(inner); });
    executor.runAll();
    outer.cancel();
    executor.runUntil([&] { return outer.done(); });
    EXPECT_TRUE(inner.isCancelled());
    EXPECT_THROW(outer.get(), CancellationError);
    EXPECT_EQ(log, (Log{"start", "sleep cancelled"}));
}

TEST(Task, PlainAwaitDoesNotCancelTheAwaitedTask) {
    ManualExecutor executor;
    Log log;
    auto inner = spawn(executor, stepsThen(log, "i", 3, 4));
    auto outer = spawn(executor, [inner]() -> Task<int> { co_return co_await inner; });
    // The first turn logs i0, the second suspends outer on inner, so the cancellation finds it
    // waiting.
    executor.runOne();
    executor.runOne();
    outer.cancel();
    executor.runAll();
    EXPECT_FALSE(inner.isCancelled());
    // Being cancelled does not by itself end a task: nothing in outer tests for it, so it returns
    // inner's 4.
    EXPECT_EQ(outer.get(), 4);
    EXPECT_EQ(log, (Log{"i0", "i1", "i2"}));
}

TEST(Task, BodiesCanTestTheirCancellation) {
    ManualExecutor executor;
    Log log;
    auto handle = spawn(executor, [&log]() -> Task<void> {
        const auto check = currentCancellationCheck();
        check();
        log.push_back("first check passed");
        co_await yieldOnce();
        log.push_back(isCancelled() ? "cancelled" : "not cancelled");
        // Made before the cancellation, the check still throws now, so it follows the task's
        // current state. The yield does not throw, which is why "cancelled" gets logged first.
        check();
        log.push_back("second check passed");
    });
    executor.runOne();
    handle.cancel();
    executor.runAll();
    EXPECT_EQ(log, (Log{"first check passed", "cancelled"}));
    EXPECT_THROW(handle.get(), CancellationError);

    // Outside a task nothing is ever cancelled.
    EXPECT_FALSE(isCancelled());
    EXPECT_NO_THROW(checkCancellation());
    EXPECT_NO_THROW(currentCancellationCheck()());
}

TEST(Task, FramesAreFreedWhenTasksEnd) {
    ManualExecutor executor;
    auto first = spawn(executor, holdsTracked(Tracked(), 3));
    auto second = spawn(executor, holdsTracked(Tracked(), 0));
    // One parameter per frame: the temporaries are gone and neither body has made its local yet.
    EXPECT_EQ(Tracked::alive, 2);
    executor.runAll();
    EXPECT_TRUE(first.done() && second.done());
    EXPECT_EQ(Tracked::alive, 0);
}

TEST(Task, TasksLeftOnADestroyedExecutorAreFreedAndEndCancelled) {
    std::optional<TaskHandle<void>> midway, unstarted, observer;
    {
        ManualExecutor executor;
        midway = spawn(executor, holdsTracked(Tracked(), 5));
        executor.runOne();
        unstarted = spawn(executor, holdsTracked(Tracked(), 5));
        observer = spawn(executor, [task = *midway]() -> Task<void> { co_await task; });
        // After one turn midway holds its parameter and its local, unstarted just its parameter: 2
        // + 1 = 3.
        EXPECT_EQ(Tracked::alive, 3);
    }
    EXPECT_EQ(Tracked::alive, 0);
    // The handles outlive the executor and must still come to an end, even observer's, whose body
    // never got a turn.
    for (auto* handle : {&midway, &unstarted, &observer}) {
        ASSERT_TRUE((*handle)->done());
        EXPECT_THROW((*handle)->get(), CancellationError);
    }
}

TEST(Task, LongChainsOfImmediateAwaitsDoNotGrowTheStack) {
    ManualExecutor executor;
    auto handle = spawn(executor, []() -> Task<long> {
        Log log;
        long total = 0;
        for (int i = 0; i < 200000; ++i) {
            // noted never suspends, so this await finishes and the loop goes on at once. If each
            // resumption nested inside the one before, 200000 of them could exhaust the stack.
            total += co_await noted(log, {}, 1);
            log.clear();
        }
        co_return total;
    });
    executor.runAll();
    EXPECT_EQ(handle.get(), 200000);
}

}  // namespace
}  // namespace bc
