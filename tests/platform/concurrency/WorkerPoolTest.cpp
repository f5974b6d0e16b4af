/*
 * Checks that a worker pool runs its jobs on named threads and hands back values and exceptions
 * through futures, and that a cancellation check stays tied to the stop token it was made from.
 * Apart from the shared one, the pools are local to a test, so its closing brace also shuts them
 * down.
 */
#include "platform/concurrency/StopToken.h"
#include "platform/concurrency/WorkerPool.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <vector>

namespace bc {
namespace {

TEST(WorkerPool, SubmitGivesValuesAndExceptions) {
    WorkerPool pool(3);
    auto answer = pool.submit([] { return 42; });
    auto text = pool.submit([] { return std::string("done"); });
    auto failing = pool.submit([]() -> int { throw std::runtime_error("broken"); });
    EXPECT_EQ(answer.get(), 42);
    EXPECT_EQ(text.get(), "done");
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(WorkerPool, RunsJobsOnAllItsThreadsAtOnce) {
    // Every job waits until all of them have started: only possible when the
    // pool really runs `size()` jobs side by side.
    WorkerPool pool(4);
    std::latch allStarted(4);
    std::vector<std::future<void>> jobs;
    // With fewer than four threads the latch would not open, and the test would hang in get rather
    // than fail.
    for (int i = 0; i < 4; ++i) jobs.push_back(pool.submit([&] { allStarted.arrive_and_wait(); }));
    for (auto& job : jobs) job.get();
}

TEST(WorkerPool, DestructionRunsQueuedJobs) {
    std::atomic<int> ran = 0;
    {
        WorkerPool pool(1);
        // One thread for 100 jobs makes it likely that some are still queued at the closing brace.
        // The counter lives outside the block, so jobs run during destruction can still reach it.
        for (int i = 0; i < 100; ++i) pool.post([&] { ++ran; });
    }
    EXPECT_EQ(ran, 100);
}

std::string currentThreadName() {
    // Linux thread names hold at most 15 characters and a terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

TEST(WorkerPool, NamesItsThreadsCuttingLongNames) {
    WorkerPool named(2, "preview-audio");
    EXPECT_EQ(named.submit(currentThreadName).get(), "preview-audio");
    // Longer than the system allows: cut, not left unnamed.
    WorkerPool longName(1, "a-name-longer-than-fifteen-bytes");
    EXPECT_EQ(longName.submit(currentThreadName).get(), "a-name-longer-t");
}

TEST(WorkerPool, SharedPoolHasSeveralThreads) {
    EXPECT_GE(WorkerPool::shared().size(), 4u);
    EXPECT_EQ(&WorkerPool::shared(), &WorkerPool::shared());
}

TEST(StopToken, ChecksFollowTheirToken) {
    StopSource source;
    const auto check = checkFor(source.get_token());
    EXPECT_NO_THROW(check());
    ASSERT_TRUE(stopTokenOf(check).has_value());
    source.request_stop();
    EXPECT_THROW(check(), CancellationError);
    EXPECT_TRUE(stopTokenOf(check)->stop_requested());

    EXPECT_FALSE(stopTokenOf(CancellationCheck(neverCancelled)).has_value());
    EXPECT_TRUE(isNeverCancelled(neverCancelled));
    EXPECT_TRUE(isNeverCancelled(CancellationCheck()));
    EXPECT_FALSE(isNeverCancelled(check));
    // A callable that does nothing is still not taken for one that is never cancelled.
    EXPECT_FALSE(isNeverCancelled([] {}));
}

}  // namespace
}  // namespace bc
