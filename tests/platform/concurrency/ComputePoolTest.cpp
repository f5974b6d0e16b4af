#include "platform/concurrency/ComputePool.h"

#include <gtest/gtest.h>

#include <ctime>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

namespace stdfs = std::filesystem;

TEST(ComputePool, RunsEveryIndexOnceInChunksThatDependOnlyOnTheProblem) {
    struct Case {
        std::size_t count, grain;
    };
    const Case cases[] = {{1, 1}, {7, 3}, {64, 8}, {1000, 1}, {1001, 37}, {5, 100}};
    for (const std::size_t threads : {1, 2, 5, 8}) {
        ComputePool pool(threads);
        for (const Case& c : cases) {
            std::vector<std::atomic<int>> hits(c.count);
            std::mutex mutex;
            std::set<std::pair<std::size_t, std::size_t>> chunks;
            pool.parallelFor(c.count, c.grain, [&](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) ++hits[i];
                std::lock_guard lock(mutex);
                chunks.emplace(begin, end);
            });
            for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(hits[i], 1) << c.count << "/" << c.grain << " at " << i;
            std::set<std::pair<std::size_t, std::size_t>> expected;
            for (std::size_t b = 0; b < c.count; b += c.grain) expected.emplace(b, std::min(b + c.grain, c.count));
            EXPECT_EQ(chunks, expected) << threads << " threads";
        }
    }
}

TEST(ComputePool, ChunkedSumsAreBitIdenticalForAnyThreadCount) {
    // Floating-point sums depend on their order: per-chunk partial sums joined
    // in chunk order must not depend on who ran which chunk.
    std::vector<float> values(100003);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::sin(static_cast<float>(i)) * 1e3f + 1e-3f;
    const std::size_t grain = ComputePool::grainFor(values.size(), 256);
    const auto sum = [&](ComputePool& pool) {
        std::vector<float> partial((values.size() + grain - 1) / grain, 0.0f);
        pool.parallelFor(values.size(), grain, [&](std::size_t begin, std::size_t end) {
            float s = 0.0f;
            for (std::size_t i = begin; i < end; ++i) s += values[i];
            partial[begin / grain] = s;
        });
        float total = 0.0f;
        for (float p : partial) total += p;
        return total;
    };
    ComputePool one(1), eight(8), three(3);
    const float reference = sum(one);
    EXPECT_EQ(sum(eight), reference);
    EXPECT_EQ(sum(three), reference);
    EXPECT_LE(ComputePool::grainFor(values.size(), 256) * 32, values.size() + 32 * 256);
    EXPECT_EQ(ComputePool::grainFor(10, 256), 256u);
}

TEST(ComputePool, RunsChunksSideBySide) {
    // Every chunk waits until all have started: only possible when the caller
    // and all workers run at once.
    ComputePool pool(4);
    std::latch started(4);
    pool.parallelFor(4, 1, [&](std::size_t, std::size_t) { started.arrive_and_wait(); });
}

TEST(ComputePool, NestedCallsFinishEvenWhenEveryThreadIsInsideAnOuterChunk) {
    // Both threads of the pool hold an outer chunk while they wait for their
    // inner loops: those finish only because callers run their own chunks.
    ComputePool pool(2);
    std::latch bothOuter(2);
    std::atomic<int> inner = 0;
    pool.parallelFor(2, 1, [&](std::size_t, std::size_t) {
        bothOuter.arrive_and_wait();
        pool.parallelFor(100, 3, [&](std::size_t begin, std::size_t end) {
            pool.parallelFor(end - begin, 1, [&](std::size_t b, std::size_t e) { inner += static_cast<int>(e - b); });
        });
    });
    EXPECT_EQ(inner, 200);
}

TEST(ComputePool, FirstFailureStopsTheRestAndReachesTheCaller) {
    ComputePool pool(4);
    std::atomic<int> ran = 0;
    std::atomic<bool> broken = false;
    EXPECT_THROW(pool.parallelFor(10000, 1,
                                  [&](std::size_t begin, std::size_t) {
                                      ++ran;
                                      if (begin == 3) {
                                          broken = true;
                                          throw std::runtime_error("broken chunk");
                                      }
                                      // Later chunks hold until the failure is on its way and then
                                      // take a moment each, so they cannot all finish before the
                                      // pool hears of it however late chunk 3 gets a processor.
                                      if (begin > 3) {
                                          while (!broken) std::this_thread::yield();
                                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                                      }
                                  }),
                 std::runtime_error);
    EXPECT_LT(ran, 10000);
    // The pool is still whole afterwards.
    std::atomic<int> after = 0;
    pool.parallelFor(100, 7, [&](std::size_t begin, std::size_t end) { after += static_cast<int>(end - begin); });
    EXPECT_EQ(after, 100);
}

TEST(ComputePool, IdleWorkersUseNoProcessorTime) {
    ComputePool pool(8);
    std::atomic<long> sink = 0;
    pool.parallelFor(64, 1, [&](std::size_t begin, std::size_t) { sink += static_cast<long>(begin); });
    const auto cpuNow = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto before = cpuNow();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Seven spinning workers would burn about two seconds here.
    EXPECT_LT(cpuNow() - before, std::chrono::milliseconds(100));
}

TEST(ComputePool, PostedTasksRunBesideTheCallerAndBesideOtherWork) {
    ComputePool pool(3);
    std::promise<void> released;
    std::shared_future<void> release = released.get_future().share();
    std::atomic<bool> ranAfterRelease = false;
    std::atomic<int> finished = 0;
    // Both workers hold a posted task until the caller, back from post(), lets them go.
    for (int i = 0; i < 2; ++i)
        pool.post([&] {
            ranAfterRelease = release.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            ++finished;
        });
    // With every worker held, the caller's own loop still finishes on the caller.
    std::atomic<int> items = 0;
    pool.parallelFor(100, 7, [&](std::size_t begin, std::size_t end) { items += static_cast<int>(end - begin); });
    EXPECT_EQ(items, 100);
    released.set_value();
    while (finished < 2) std::this_thread::yield();
    EXPECT_TRUE(ranAfterRelease);

    // A failing task is dropped; the pool goes on.
    pool.post([] { throw std::runtime_error("posted failure"); });
    std::atomic<bool> after = false;
    pool.post([&] { after = true; });
    while (!after) std::this_thread::yield();
}

TEST(ComputePool, PostedTasksAllRunOnAPoolOfOneAndWhenThePoolCloses) {
    {
        ComputePool one(1);
        bool ran = false;
        one.post([&] { ran = true; });
        EXPECT_TRUE(ran) << "a pool of 1 runs the task on the caller";
    }
    std::atomic<int> ran = 0;
    {
        ComputePool pool(2);
        std::latch holding(1);
        std::promise<void> released;
        auto release = released.get_future();
        pool.post([&] {
            holding.count_down();
            release.wait();
            ++ran;
        });
        holding.wait();
        for (int i = 0; i < 5; ++i) pool.post([&] { ++ran; });
        released.set_value();
    }
    EXPECT_EQ(ran, 6) << "the tasks still queued run before the pool is gone";
}

TEST(ComputePool, ThreadSettingOnlyLowers) {
    struct Case {
        std::optional<std::string_view> value;
        unsigned cores, expected;
    };
    const Case cases[] = {{std::nullopt, 8, 8}, {"3", 8, 3}, {"16", 8, 8}, {"1", 2, 1}, {"0", 8, 8},
                          {"-2", 8, 8},         {"4x", 8, 8}, {"", 8, 8},  {std::nullopt, 0, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(computeThreadsSetting(c.value, c.cores), c.expected) << (c.value ? *c.value : "unset");
}

void write(const stdfs::path& file, const std::string& text) {
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(UsableCores, CgroupQuotasOfBothHierarchiesAndTheirParents) {
    const fs::TemporaryFolder root = fs::TemporaryFolder::create("cgroup-test-");
    const stdfs::path r = root.path();
    // Unified hierarchy: the parent's quota is smaller than the group's own.
    write(r / "user.slice/cpu.max", "250000 100000\n");
    write(r / "user.slice/app/cpu.max", "max 100000\n");
    EXPECT_EQ(cgroupCoreLimit("0::/user.slice/app\n", r), 3u);
    write(r / "user.slice/app/cpu.max", "50000 100000\n");
    EXPECT_EQ(cgroupCoreLimit("0::/user.slice/app\n", r), 1u);
    // No quota anywhere, an unreadable value, a path climbing out.
    write(r / "free/cpu.max", "max 100000\n");
    EXPECT_EQ(cgroupCoreLimit("0::/free\n", r), std::nullopt);
    write(r / "odd/cpu.max", "lots\n");
    EXPECT_EQ(cgroupCoreLimit("0::/odd\n", r), std::nullopt);
    EXPECT_EQ(cgroupCoreLimit("0::/../../etc\n", r), std::nullopt);
    // Legacy hierarchy with the unified one beside it (a hybrid system).
    write(r / "cpu,cpuacct/box/cpu.cfs_quota_us", "200000\n");
    write(r / "cpu,cpuacct/box/cpu.cfs_period_us", "100000\n");
    write(r / "unified/box/cpu.max", "max 100000\n");
    EXPECT_EQ(cgroupCoreLimit("9:memory:/box\n4:cpu,cpuacct:/box\n0::/box\n", r), 2u);
    write(r / "cpu,cpuacct/open/cpu.cfs_quota_us", "-1\n");
    write(r / "cpu,cpuacct/open/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(cgroupCoreLimit("4:cpu,cpuacct:/open\n", r), std::nullopt);
    EXPECT_EQ(cgroupCoreLimit("garbage without colons\n\n", r), std::nullopt);
}

std::vector<std::string> probe(const std::string& prefix) {
    const std::string command = prefix + " '" + std::string(USABLE_CORES_PROBE) + "'";
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char line[64];
    while (std::fgets(line, sizeof line, pipe) != nullptr) lines.emplace_back(line);
    ::pclose(pipe);
    return lines;
}

TEST(UsableCores, ChildPinnedToOneCoreSeesOneCore) {
    EXPECT_GE(usableCores(), 1u);
    EXPECT_LE(usableCores(), std::max(std::thread::hardware_concurrency(), 1u));
    EXPECT_EQ(probe("taskset -c 0"), (std::vector<std::string>{"1\n", "1\n"}));
    // The environment lowers the pool; the core count stays what the process may use.
    if (std::thread::hardware_concurrency() >= 2) {
        EXPECT_EQ(probe("taskset -c 0,1"), (std::vector<std::string>{"2\n", "2\n"}));
        EXPECT_EQ(probe("BRINDLECOVE_COMPUTE_THREADS=1 taskset -c 0,1"), (std::vector<std::string>{"2\n", "1\n"}));
        EXPECT_EQ(probe("BRINDLECOVE_COMPUTE_THREADS=64 OMP_NUM_THREADS=64 taskset -c 0,1"),
                  (std::vector<std::string>{"2\n", "2\n"}));
    }
}

}  // namespace
}  // namespace bc
