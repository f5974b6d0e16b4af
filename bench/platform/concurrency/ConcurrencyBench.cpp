// Costs of the concurrency primitives that services and the interface pay on
// every chunk or step. Headline: the hand-over when a service yields between
// chunks with another caller waiting.

#include "platform/concurrency/ActorLock.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/RunBlocking.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/concurrency/WorkerPool.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The guard is the whole loop body, so it is constructed and destroyed in each round. The figure
// is therefore the cost of one acquire and release together, plus the loop itself.
double uncontendedLockNanoseconds() {
    constexpr int kRounds = 2'000'000;
    bc::ActorLock lock;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) bc::ActorLock::Guard guard(lock);
    return secondsSince(start) / kRounds * 1e9;
}

// Two callers share the actor, each yielding after every "chunk".
double yieldHandoffMicroseconds() {
    constexpr int kChunks = 50'000;
    bc::ActorLock lock;
    std::atomic<int> ready = 0;
    auto caller = [&] {
        bc::ActorLock::Guard guard(lock);
        // Counted while the lock is held. Whichever caller arrives first has to let the lock go in
        // the wait below, or the other could not construct its guard and bring the count to 2.
        // Neither starts its counted yields before both have arrived.
        ++ready;
        while (ready < 2) guard.suspendWhile([] { std::this_thread::yield(); });
        for (int i = 0; i < kChunks; ++i) guard.yield();
    };
    const auto start = std::chrono::steady_clock::now();
    std::thread first(caller), second(caller);
    first.join();
    second.join();
    // Both callers' yields are counted: 2 x 50,000 = 100,000, so 0.5 s in all gives 5 us each.
    // Starting and joining the threads falls inside the measured time.
    return secondsSince(start) / (2.0 * kChunks) * 1e6;
}

double taskYieldNanoseconds() {
    constexpr int kSteps = 1'000'000;
    bc::ManualExecutor executor;
    auto handle = bc::spawn(executor, []() -> bc::Task<void> {
        for (int i = 0; i < kSteps; ++i) co_await bc::yieldOnce();
    });
    const auto start = std::chrono::steady_clock::now();
    // Drives the task on this thread to its end, so the result is asked for only after the last
    // step.
    executor.runAll();
    handle.get();
    return secondsSince(start) / kSteps * 1e9;
}

double runBlockingRoundTripMicroseconds() {
    constexpr int kCalls = 20'000;
    // Declared before the executor and the handle, so it is destroyed after them; the task holds a
    // reference to it.
    bc::WorkerPool pool(2);
    bc::ManualExecutor executor;
    auto handle = bc::spawn(executor, [&pool]() -> bc::Task<int> {
        int total = 0;
        // Each call is awaited before the next begins, so one call is in flight at a time and the
        // figure is a latency, not the pool's throughput.
        for (int i = 0; i < kCalls; ++i) total += co_await bc::runBlocking(pool, [] { return 1; });
        co_return total;
    });
    const auto start = std::chrono::steady_clock::now();
    // The loop ends on the task's completion, because the executor can be idle while a pool thread
    // still has the call.
    executor.runUntil([&] { return handle.done(); });
    handle.get();
    return secondsSince(start) / kCalls * 1e6;
}

}  // namespace

int main() {
    std::printf("actor_lock_uncontended_ns: %.1f\n", uncontendedLockNanoseconds());
    std::printf("task_yield_ns: %.1f\n", taskYieldNanoseconds());
    std::printf("run_blocking_round_trip_us: %.2f\n", runBlockingRoundTripMicroseconds());
    std::printf("actor_yield_handoff_us: %.2f\n", yieldHandoffMicroseconds());
}
