/*
 * Runs jobs and coroutine tasks through a QtMainExecutor and checks on which thread and in which
 * order they run. Posting only queues: nothing runs until the test turns the Qt event loop, with
 * qWaitFor or processEvents, on the thread that built the executor. The last test destroys the
 * executor with work still queued and looks at what becomes of it.
 */
#include "BrindlecoveDirect/Toolkit/QtMainExecutor.h"

#include "platform/concurrency/RunBlocking.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/concurrency/WorkerPool.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bc::toolkit {
namespace {

TEST(QtMainExecutor, PostsFromWorkersRunOnTheEventLoopThreadInOrder) {
    QtMainExecutor executor;
    const std::thread::id gui = std::this_thread::get_id();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    // Only the posted jobs write to these lists, and they are expected to run one at a time on the
    // loop thread, so no lock guards them.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> offThread{0};
    std::atomic<int> ran{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                executor.post([&, t, i] {
                    if (std::this_thread::get_id() != gui) ++offThread;
                    seen[t].push_back(i);
                    ++ran;
                });
            }
        });
    }
    for (auto& worker : workers) worker.join();
    // The workers are joined, so all 2000 jobs are queued by now, but this thread has not yet
    // turned its loop.
    EXPECT_EQ(ran.load(), 0) << "nothing runs before the event loop turns";
    ASSERT_TRUE(QTest::qWaitFor([&] { return ran.load() == kThreads * kPerThread; }, 5000));
    EXPECT_EQ(offThread.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        // Order is promised per posting thread only; how the four threads interleave is left open.
        for (int i = 0; i < kPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(QtMainExecutor, JobsPostedByAJobRunAfterTheOnesAlreadyQueued) {
    QtMainExecutor executor;
    std::vector<int> order;
    executor.post([&] {
        order.push_back(1);
        // Posted while job 1 runs, with 2 already waiting. Run inline instead of queued, it would
        // give 1, 3, 2.
        executor.post([&] { order.push_back(3); });
    });
    executor.post([&] { order.push_back(2); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 3; }, 2000));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(QtMainExecutor, ATaskAwaitingThePoolGoesOnOnTheEventLoopThread) {
    QtMainExecutor executor;
    const std::thread::id gui = std::this_thread::get_id();
    std::thread::id blockingThread;
    std::thread::id resumedThread;
    auto handle = spawn(executor, [&]() -> Task<int> {
        int value = co_await runBlocking(WorkerPool::shared(), [&] {
            blockingThread = std::this_thread::get_id();
            return 42;
        });
        resumedThread = std::this_thread::get_id();
        co_return value;
    });
    // Waits by turning the loop, because the task needs this very thread both to start and to
    // resume after the pool's work.
    ASSERT_TRUE(QTest::qWaitFor([&] { return handle.done(); }, 5000));
    EXPECT_EQ(handle.get(), 42);
    EXPECT_NE(blockingThread, gui);
    EXPECT_EQ(resumedThread, gui);
}

TEST(QtMainExecutor, DestroyingItDropsQueuedJobsAndEndsTheirTasksCancelled) {
    bool plainJobRan = false;
    bool taskBodyRan = false;
    std::optional<TaskHandle<int>> handle;
    {
        QtMainExecutor executor;
        executor.post([&] { plainJobRan = true; });
        handle = spawn(executor, [&]() -> Task<int> {
            taskBodyRan = true;
            co_return 1;
        });
    }
    // The queued call went with the executor: turning the loop runs nothing.
    QCoreApplication::processEvents();
    EXPECT_FALSE(plainJobRan);
    EXPECT_FALSE(taskBodyRan);
    // A task that never started must still end, or whoever holds its handle would wait for a
    // result that cannot come.
    ASSERT_TRUE(handle->done());
    EXPECT_THROW(handle->get(), CancellationError);
}

}  // namespace
}  // namespace bc::toolkit
