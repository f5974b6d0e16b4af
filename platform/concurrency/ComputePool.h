#pragma once
// The one pool for CPU-bound work (matrix tiles, channels of one window,
// analysis blocks), sized to the cores this process may really run on.
//
// parallelFor cuts [0, count) into chunks whose bounds depend only on the
// count and the grain, never on the number of threads, so a body that writes
// each chunk's own output gives bit-identical results on any machine. The
// caller runs chunks too, so a call from inside a chunk (nesting) always makes
// progress; idle workers sleep on a condition variable and nothing spins.
// Blocking calls (files, services) belong on WorkerPool, not here.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace bc {

// Cores the process may run on: the CPUs of its affinity mask, lowered by the
// cgroup's CPU quota (cpu.max, or cpu.cfs_quota_us on the first cgroup
// hierarchy) rounded up; at least 1.
unsigned usableCores();

// The quota, in cores, that `cgroupLines` (the text of /proc/self/cgroup)
// puts on the process under the cgroup file systems mounted at `root`: the
// smallest over the process's group and its parents, rounded up; nothing
// when no quota applies.
std::optional<unsigned> cgroupCoreLimit(std::string_view cgroupLines, const std::filesystem::path& root);

// The thread count of the shared pool: `cores`, lowered (never raised) by a
// BRINDLECOVE_COMPUTE_THREADS value from 1 up; other values are ignored.
unsigned computeThreadsSetting(std::optional<std::string_view> value, unsigned cores);

class ComputePool {
public:
    // `threads` counts the caller: a pool of 1 runs everything on the caller.
    explicit ComputePool(std::size_t threads);
    ~ComputePool();

    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    // The process-wide pool, computeThreadsSetting(environment, usableCores()).
    static ComputePool& shared();

    // Threads that may run chunks of one call, the caller included.
    std::size_t threads() const noexcept { return workers_.size() + 1; }

    using Body = std::function<void(std::size_t begin, std::size_t end)>;

    // Runs body(begin, end) over chunks of `grain` items (the last may be
    // shorter) of [0, count), on the caller and on idle workers, and returns
    // when all have run. The first exception a chunk throws stops the chunks
    // not yet started and is rethrown here once the running ones have ended.
    void parallelFor(std::size_t count, std::size_t grain, const Body& body);

    // Runs `task` once on a worker as soon as one is free, and returns at
    // once: for work that should overlap the caller's without a thread of
    // its own waiting for it. On a pool of 1 it runs on the caller before
    // returning. The task reports its own failures (an exception it lets out
    // is dropped); the pool's destructor runs the tasks still queued.
    void post(std::function<void()> task);

    // A grain for `count` items: at most 32 chunks, none under `minimumGrain`
    // items. It depends on the problem's size alone, never on the pool's.
    static std::size_t grainFor(std::size_t count, std::size_t minimumGrain);

private:
    struct Job;
    void work();
    static bool runOneChunk(Job& job);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace bc
