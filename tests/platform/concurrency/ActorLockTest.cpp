/*
 * Checks that ActorLock serves its waiters strictly in arrival order, also when they are
 * cancelled, yield, or give the lock up for a while with suspendWhile. Most tests first occupy the
 * lock, then use queueUp to place threads in the queue one at a time, and use latches to hold a
 * thread inside until the next arrival is in place. Each thread writes to an EntryLog while it
 * holds the lock, so the log's order is the order of entry and can be compared with one exact
 * list.
 */
#include "platform/concurrency/ActorLock.h"
#include "platform/concurrency/StopToken.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace bc {
namespace {

// Waits (without any deadline) until `condition` holds.
void waitUntil(const std::function<bool()>& condition) {
    while (!condition()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// Who got the lock, in order.
class EntryLog {
public:
    void add(std::string who) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(who));
    }
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Starts a thread that queues for `lock` and waits until it stands in the
// queue, so arrival order is known exactly.
std::thread queueUp(ActorLock& lock, const std::function<void()>& body) {
    // The lock must be held by someone who keeps it until this returns, and nobody else may join
    // or leave the queue meanwhile. Otherwise the count may never be seen at `before + 1` and the
    // wait does not end. The thread copies `body`, so a temporary function may be passed.
    const auto before = lock.waiting();
    std::thread thread(body);
    waitUntil([&] { return lock.waiting() == before + 1; });
    return thread;
}

TEST(ActorLock, WaitersEnterInArrivalOrder) {
    ActorLock lock;
    EntryLog log;
    constexpr int kWaiters = 24;
    lock.lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; ++i) {
        threads.push_back(queueUp(lock, [&, i] {
            ActorLock::Guard guard(lock);
            log.add(std::to_string(i));
        }));
    }
    lock.unlock();
    for (auto& thread : threads) thread.join();

    std::vector<std::string> expected;
    for (int i = 0; i < kWaiters; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(log.entries(), expected);
    EXPECT_EQ(lock.waiting(), 0u);
}

TEST(ActorLock, ExcludesAndServesEveryoneUnderContention) {
    // Many threads hammer the lock, each yielding inside its turn. The plain
    // counter stays exact only under mutual exclusion, and with strict hand-over
    // no thread can be starved.
    ActorLock lock;
    constexpr int kThreads = 12;
    constexpr int kRounds = 300;
    int counter = 0;
    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                ActorLock::Guard guard(lock);
                // fetch_add returns the count before the addition, so anything but 0 means another
                // thread is inside. The count goes back down before yield(), because others may
                // rightly enter during it.
                if (inside.fetch_add(1) != 0) overlapped = true;
                ++counter;
                inside.fetch_sub(1);
                guard.yield();
                if (inside.fetch_add(1) != 0) overlapped = true;
                ++counter;
                inside.fetch_sub(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(overlapped);
    // Each round adds one before and one after the yield: 12 * 300 * 2 = 7,200.
    EXPECT_EQ(counter, kThreads * kRounds * 2);
}

TEST(ActorLock, CancelledWaitersLeaveWithoutDisturbingTheOthers) {
    // One waiter is cancelled through a stop token (woken at once), one through
    // a plain check (polled); the rest keep their order.
    ActorLock lock;
    EntryLog log;
    StopSource stopSecond;
    std::atomic<bool> cancelFourth = false;
    std::atomic<int> cancellations = 0;
    const std::vector<CancellationCheck> checks = {
        neverCancelled,
        checkFor(stopSecond.get_token()),
        neverCancelled,
        [&] {
            if (cancelFourth) throw CancellationError();
        },
        neverCancelled,
    };
    lock.lock();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        threads.push_back(queueUp(lock, [&, i] {
            try {
                ActorLock::Guard guard(lock, checks[i]);
                log.add(std::to_string(i));
            } catch (const CancellationError&) {
                ++cancellations;
            }
        }));
    }
    stopSecond.request_stop();
    cancelFourth = true;
    // The lock is still held here, so both cancelled waiters, indices 1 and 3, must get out of the
    // queue without ever having had a turn. Of five waiters, three remain.
    waitUntil([&] { return cancellations == 2; });
    EXPECT_EQ(lock.waiting(), 3u);
    lock.unlock();
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"0", "2", "4"}));
}

TEST(ActorLock, CancelledCallerDoesNotTakeAFreeLock) {
    ActorLock lock;
    StopSource source;
    source.request_stop();
    EXPECT_THROW(lock.lock(checkFor(source.get_token())), CancellationError);
    // Had the cancelled call taken the lock, this thread would be its holder, and locking again
    // would throw.
    EXPECT_NO_THROW(ActorLock::Guard{lock});  // still free
}

TEST(ActorLock, YieldLetsEarlierWaitersInFirst) {
    ActorLock lock;
    EntryLog log;
    std::latch holding(1), yieldNow(1), firstEntered(1), releaseFirst(1);

    std::thread holder([&] {
        ActorLock::Guard guard(lock);
        holding.count_down();
        yieldNow.wait();
        guard.yield();
        log.add("holder again");
    });
    holding.wait();
    auto first = queueUp(lock, [&] {
        ActorLock::Guard guard(lock);
        log.add("first");
        firstEntered.count_down();
        releaseFirst.wait();
    });
    auto second = queueUp(lock, [&] {
        ActorLock::Guard guard(lock);
        log.add("second");
    });
    yieldNow.count_down();
    // This wait has to come before the count is checked. Before the yield, "first" and "second"
    // already make two waiters, so the check below would pass too early; once "first" is inside,
    // two means "second" and the holder.
    firstEntered.wait();
    // The holder now waits behind "second"; this one came after the yield.
    waitUntil([&] { return lock.waiting() == 2; });
    auto late = queueUp(lock, [&] {
        ActorLock::Guard guard(lock);
        log.add("late");
    });
    // "first" was kept inside until now so that "late" could line up behind the holder. The queue
    // is then "second", holder, "late", which is the order expected below.
    releaseFirst.count_down();
    for (auto* thread : {&holder, &first, &second, &late}) thread->join();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"first", "second", "holder again", "late"}));
}

TEST(ActorLock, YieldCancelledWhileWaitingThrowsWithTheLockHeld) {
    // The caller's clean-up after the cancellation still runs on the actor.
    ActorLock lock;
    EntryLog log;
    StopSource source;
    std::latch holding(1), yieldNow(1), waiterEntered(1), releaseWaiter(1);
    std::thread late;
    std::thread holder([&] {
        ActorLock::Guard guard(lock);
        holding.count_down();
        yieldNow.wait();
        try {
            // The stop is requested while "waiter" has the lock. The holder still waits for its
            // turn to come round again, and only then does yield() throw, so the catch block runs
            // with the lock held.
            guard.yield(checkFor(source.get_token()));
            log.add("holder not cancelled");
        } catch (const CancellationError&) {
            // "late" can only be seen queueing if the holder has the lock again. It stays behind
            // the clean-up entry because the guard is released after the catch block.
            late = queueUp(lock, [&] {
                ActorLock::Guard inner(lock);
                log.add("late");
            });
            log.add("holder cleans up");
        }
    });
    holding.wait();
    auto waiter = queueUp(lock, [&] {
        ActorLock::Guard guard(lock);
        log.add("waiter");
        waiterEntered.count_down();
        releaseWaiter.wait();
    });
    yieldNow.count_down();
    waiterEntered.wait();
    waitUntil([&] { return lock.waiting() == 1; });  // the holder, queued again
    source.request_stop();
    releaseWaiter.count_down();
    holder.join();
    waiter.join();
    // The holder thread assigned `late`, so it may be joined only after holder.join() has made
    // that assignment visible here.
    late.join();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"waiter", "holder cleans up", "late"}));
}

TEST(ActorLock, YieldWithoutWaitersKeepsTheLock) {
    ActorLock lock;
    ActorLock::Guard guard(lock);
    guard.yield();
    EXPECT_EQ(lock.waiting(), 0u);
    StopSource source;
    source.request_stop();
    // A cancelled yield throws with the lock still held (the guard frees it).
    EXPECT_THROW(guard.yield(checkFor(source.get_token())), CancellationError);
}

TEST(ActorLock, SuspendWhileReleasesAndRetakesInOrder) {
    ActorLock lock;
    EntryLog log;
    std::latch holding(1), waiterQueued(1), waiterEntered(1), releaseWaiter(1);
    std::thread waiter, late;

    std::thread holder([&] {
        ActorLock::Guard guard(lock);
        holding.count_down();
        waiterQueued.wait();
        // The holder gives up its place along with the lock. "late" queues while "waiter" is still
        // inside, and the holder asks for the lock again only after the work returns, so it comes
        // after both. The work's result, 7, is passed through.
        const int value = guard.suspendWhile([&] {
            // Off the actor: the queued waiter gets in meanwhile.
            waiterEntered.wait();
            late = queueUp(lock, [&] {
                ActorLock::Guard inner(lock);
                log.add("late");
            });
            releaseWaiter.count_down();
            return 7;
        });
        log.add("holder again " + std::to_string(value));
    });
    holding.wait();
    waiter = queueUp(lock, [&] {
        ActorLock::Guard guard(lock);
        log.add("waiter");
        waiterEntered.count_down();
        releaseWaiter.wait();
    });
    waiterQueued.count_down();
    holder.join();
    waiter.join();
    late.join();
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"waiter", "late", "holder again 7"}));
}

TEST(ActorLock, SuspendWhileRetakesTheLockWhenWorkThrows) {
    ActorLock lock;
    lock.lock();
    // The lock is used without a guard here, so the unlock() below is the counterpart of the
    // lock() above and relies on the lock having been retaken after the exception.
    EXPECT_THROW(lock.suspendWhile([]() -> int { throw std::runtime_error("off the actor"); }),
                 std::runtime_error);
    // Held again: a newcomer has to queue until we unlock.
    std::atomic<bool> entered = false;
    auto other = queueUp(lock, [&] {
        ActorLock::Guard guard(lock);
        entered = true;
    });
    EXPECT_FALSE(entered);
    lock.unlock();
    other.join();
    EXPECT_TRUE(entered);
}

TEST(ActorLock, RelockingOnTheHoldingThreadThrows) {
    ActorLock lock;
    ActorLock::Guard guard(lock);
    // A thread that queued behind itself would never be served, so this has to throw instead of
    // wait.
    EXPECT_THROW(lock.lock(), std::logic_error);
    // suspendWhile gives the lock up, so a call from inside it may lock.
    EXPECT_NO_THROW(guard.suspendWhile([&] { ActorLock::Guard inner(lock); }));
}

}  // namespace
}  // namespace bc
