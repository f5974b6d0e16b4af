/*
 * Runs index ranges and single tasks on a set of sleeping worker threads, and works out how many
 * threads to start from the affinity mask, the cgroup quotas and an environment value. A call puts
 * a job on the shared queue and wakes workers; they and the caller then claim chunk numbers from
 * the job's atomic counter until it runs past the end. The pool's mutex guards the queue and the
 * stop flag, while a job's own mutex guards its count of ended chunks and its first error; the two
 * are never held together. A posted task travels the same path as a job of one chunk, except that
 * nobody waits for it.
 */
#include "platform/concurrency/ComputePool.h"

#include <sched.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

namespace bc {

namespace {

constexpr std::size_t kMaxChunks = 32;

// Blocks of audio are often made on one thread and freed on another. glibc
// gives each thread that allocates an arena of its own, and freed memory stays
// in the arena it came from, so with a pool of many threads every arena ends up
// holding a working set of its own (an hour through the road peaked at 1.08 GiB
// with the default, 0.54 GiB with two arenas, at about the same speed). The
// limit is left alone when the user set MALLOC_ARENA_MAX.
constexpr int kMallocArenas = 2;

void limitMallocArenas() {
#if defined(__GLIBC__)
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kMallocArenas);
#endif
}

// At start-up, before any thread has taken an arena.
const bool mallocArenasLimited = (limitMallocArenas(), true);

// Counts the CPUs in the affinity mask, doubling the mask from 1024 bits while the kernel answers
// EINVAL, its sign that the buffer is too small. Any other error would not be cured by a larger
// mask, so it leads straight to the fallback.
unsigned affinityCores() {
    // Masks grow with the CPU count the kernel was built for: retry larger.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) break;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int result = ::sched_getaffinity(0, size, set);
        const int count = result == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (result == 0) return static_cast<unsigned>(std::max(count, 1));
        if (errno != EINVAL) break;
    }
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    return std::max(std::thread::hardware_concurrency(), 1u);
}

// Gives nothing only when the file cannot be opened; an empty file gives an empty string, which
// the number parsing later turns into no limit.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads the number at the start of the text and ignores what follows it. Empty text, a leading
// blank or a value too large for 64 bits gives nothing.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::string_view firstWord(std::string_view text, std::size_t from = 0) {
    const auto begin = text.find_first_not_of(" \t\n", from);
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_first_of(" \t\n", begin);
    return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

// Rounds up, so 150000 over 100000 gives 249999 / 100000 = 2 cores, and 5000 over 100000 still
// gives 1. A quota of -1, the legacy way to say unlimited, falls out at the first test. The clamp
// keeps the narrowing cast in range.
std::optional<unsigned> coresOf(std::int64_t quota, std::int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    const std::int64_t cores = (quota + period - 1) / period;
    return static_cast<unsigned>(std::clamp<std::int64_t>(cores, 1, 1 << 20));
}

// "max 100000" or "150000 100000".
std::optional<unsigned> unifiedLimit(const std::filesystem::path& group) {
    const auto text = readSmallFile(group / "cpu.max");
    if (!text) return std::nullopt;
    const std::string_view quota = firstWord(*text);
    if (quota == "max") return std::nullopt;
    // The search for the second word starts at the first blank. Without a blank the position is
    // npos, firstWord gives an empty view, and the group counts as having no limit.
    const auto period = wholeNumber(firstWord(*text, text->find_first_of(" \t", 0)));
    const auto value = wholeNumber(quota);
    if (!value || !period) return std::nullopt;
    return coresOf(*value, *period);
}

std::optional<unsigned> legacyLimit(const std::filesystem::path& group) {
    const auto quota = readSmallFile(group / "cpu.cfs_quota_us");
    const auto period = readSmallFile(group / "cpu.cfs_period_us");
    if (!quota || !period) return std::nullopt;
    const auto q = wholeNumber(firstWord(*quota));
    const auto p = wholeNumber(firstWord(*period));
    if (!q || !p) return std::nullopt;
    return coresOf(*q, *p);
}

// The smallest limit of `group` and its parents up to `mount`.
std::optional<unsigned> smallestUpwards(const std::filesystem::path& mount, std::string_view groupPath,
                                        std::optional<unsigned> (*limitOf)(const std::filesystem::path&)) {
    std::optional<unsigned> smallest;
    std::filesystem::path relative = std::filesystem::path(std::string(groupPath)).relative_path().lexically_normal();
    // A path that still climbs out after normalising lies above the mount, so only the mount's own
    // files are read.
    if (!relative.empty() && *relative.begin() == "..") relative.clear();
    for (;;) {
        const auto limit = limitOf(relative.empty() ? mount : mount / relative);
        if (limit && (!smallest || *limit < *smallest)) smallest = limit;
        if (relative.empty()) break;
        // For "a/b" the loop reads mount/a/b, mount/a and then the mount itself. The empty path
        // marks that last step and must be tested after the read, or the mount's limit would be
        // missed.
        relative = relative.has_parent_path() ? relative.parent_path() : std::filesystem::path();
    }
    return smallest;
}

// A missing limit means unlimited, so it must not win over a number, as it would if it were
// compared as 0.
std::optional<unsigned> smaller(std::optional<unsigned> a, std::optional<unsigned> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

std::optional<unsigned> cgroupCoreLimit(std::string_view cgroupLines, const std::filesystem::path& root) {
    std::optional<unsigned> limit;
    std::size_t at = 0;
    while (at < cgroupLines.size()) {
        auto end = cgroupLines.find('\n', at);
        if (end == std::string_view::npos) end = cgroupLines.size();
        const std::string_view line = cgroupLines.substr(at, end - at);
        at = end + 1;
        const auto first = line.find(':');
        // Lines have the form id:controllers:path. Only the first two colons split, so a path may
        // hold colons of its own; a line with fewer is skipped.
        const auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            // The unified hierarchy: at the root, or beside the legacy ones.
            for (const char* mount : {"", "unified"})
                limit = smaller(limit, smallestUpwards(root / mount, path, unifiedLimit));
            continue;
        }
        bool cpu = false;
        // Compares whole names between commas, so "cpuset" or "cpuacct" alone does not pass for
        // "cpu".
        for (std::size_t c = 0; c <= controllers.size();) {
            auto comma = controllers.find(',', c);
            if (comma == std::string_view::npos) comma = controllers.size();
            cpu = cpu || controllers.substr(c, comma - c) == "cpu";
            c = comma + 1;
        }
        if (!cpu) continue;
        // The controller's mount may go by several names. Those that don't exist give no limit,
        // and reading one hierarchy twice does not change the minimum.
        for (const std::string& mount : {std::string("cpu"), std::string(controllers), std::string("cpu,cpuacct")})
            limit = smaller(limit, smallestUpwards(root / mount, path, legacyLimit));
    }
    return limit;
}

unsigned usableCores() {
    unsigned cores = affinityCores();
    if (const auto lines = readSmallFile("/proc/self/cgroup"))
        if (const auto limit = cgroupCoreLimit(*lines, "/sys/fs/cgroup")) cores = std::min(cores, *limit);
    return std::max(cores, 1u);
}

unsigned computeThreadsSetting(std::optional<std::string_view> value, unsigned cores) {
    cores = std::max(cores, 1u);
    if (!value) return cores;
    unsigned threads = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), threads);
    // The number must fill the whole value. With 8 cores, "4" gives 4 and "16" gives 8, while
    // "4x", "0" and an empty value give 8.
    if (error != std::errc() || end != value->data() + value->size() || threads < 1) return cores;
    return std::min(threads, cores);
}

// One parallelFor call. Chunks are claimed by whoever runs them at once, so a
// thread waiting for a job's end only waits for chunks that are running.
struct ComputePool::Job {
    // Points at the caller's function for parallelFor, or at `owned` for a posted task. A worker
    // may still hold the job after parallelFor has returned, but then no chunk is left to claim
    // and the pointer is not followed.
    const Body* body = nullptr;
    std::size_t count = 0;
    std::size_t grain = 1;
    std::size_t chunks = 0;
    // Goes past `chunks`, since each thread that finds nothing left has also added 1.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;  // under mutex
    std::exception_ptr error;  // under mutex
    Body owned;                // a posted task's body, which nobody waits for
};

bool ComputePool::runOneChunk(Job& job) {
    // Relaxed order is enough to hand out distinct numbers; what the chunks wrote reaches the
    // waiting caller through the job's mutex.
    const std::size_t chunk = job.next.fetch_add(1, std::memory_order_relaxed);
    if (chunk >= job.chunks) return false;
    std::exception_ptr error;
    if (!job.failed.load(std::memory_order_relaxed)) {
        const std::size_t begin = chunk * job.grain;
        try {
            (*job.body)(begin, std::min(begin + job.grain, job.count));
        } catch (...) {
            error = std::current_exception();
            job.failed.store(true, std::memory_order_relaxed);
        }
    }
    std::lock_guard lock(job.mutex);
    if (error && !job.error) job.error = error;
    // Chunks skipped after a failure are counted too, otherwise `done` would never reach `chunks`
    // and the caller would wait for ever.
    if (++job.done == job.chunks) job.finished.notify_all();
    return true;
}

ComputePool::ComputePool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    workers_.reserve(threads - 1);
    // Starts one thread fewer than asked, as the caller is the other. The workers use the mutex,
    // the condition and the queue at once, which is why `workers_` is declared after them.
    for (std::size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

ComputePool::~ComputePool() {
    {
        // Set under the mutex so that a worker between testing the flag and going to sleep cannot
        // miss the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

ComputePool& ComputePool::shared() {
    // Built once, on first use, so later changes to the environment or the quota have no effect.
    static ComputePool pool([] {
        const char* value = std::getenv("BRINDLECOVE_COMPUTE_THREADS");
        return computeThreadsSetting(value ? std::optional<std::string_view>(value) : std::nullopt, usableCores());
    }());
    return pool;
}

std::size_t ComputePool::grainFor(std::size_t count, std::size_t minimumGrain) {
    // For 100 items and a minimum of 1 this gives 131 / 32 = 4, so 25 chunks.
    return std::max<std::size_t>({(count + kMaxChunks - 1) / kMaxChunks, minimumGrain, 1});
}

void ComputePool::parallelFor(std::size_t count, std::size_t grain, const Body& body) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    // Rounds up without forming count + grain, which could overflow: 10 items with a grain of 4
    // give 9 / 4 + 1 = 3 chunks. Needs the count to be above zero.
    const std::size_t chunks = (count - 1) / grain + 1;
    if (chunks == 1 || workers_.empty()) {
        // Keeps the same chunk bounds as the threaded path, so results don't depend on which one
        // ran.
        for (std::size_t begin = 0; begin < count; begin += grain) body(begin, std::min(begin + grain, count));
        return;
    }
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    job->grain = grain;
    job->chunks = chunks;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(job);
    }
    // The caller takes one chunk itself, so 3 chunks wake at most 2 workers.
    const std::size_t helpers = std::min(chunks - 1, workers_.size());
    if (helpers == workers_.size()) {
        wake_.notify_all();
    } else {
        for (std::size_t i = 0; i < helpers; ++i) wake_.notify_one();
    }
    while (runOneChunk(*job)) {
    }
    {
        std::lock_guard lock(mutex_);
        // Workers drop used-up jobs only from the back of the queue, so this one may still lie
        // under a newer job, or may be gone already.
        std::erase(jobs_, job);
    }
    std::unique_lock lock(job->mutex);
    // Other threads may still be inside chunks they claimed. `body` belongs to the caller and must
    // outlive them, so even a failed call waits here.
    job->finished.wait(lock, [&] { return job->done == job->chunks; });
    if (job->error) std::rethrow_exception(job->error);
}

void ComputePool::post(std::function<void()> task) {
    if (workers_.empty()) {
        try {
            task();
        } catch (...) {
        }
        return;
    }
    auto job = std::make_shared<Job>();
    job->owned = [task = std::move(task)](std::size_t, std::size_t) { task(); };
    // The pointer into the job itself stays valid because the job lives on the heap and only its
    // shared_ptr moves.
    job->body = &job->owned;
    job->count = job->chunks = 1;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void ComputePool::work() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                // The newest job first: in nested calls it is the one an
                // outer chunk is waiting for.
                while (!jobs_.empty() && jobs_.back()->next.load(std::memory_order_relaxed) >= jobs_.back()->chunks)
                    jobs_.pop_back();
                if (!jobs_.empty()) break;
                // Tested only once the queue is empty, so tasks queued before the destructor still
                // run.
                if (stopping_) return;
                wake_.wait(lock);
            }
            // A copy, so the job outlives its removal from the queue by the caller or by another
            // worker.
            job = jobs_.back();
        }
        while (runOneChunk(*job)) {
        }
        if (job->owned) {
            // No caller removes a posted job.
            std::lock_guard lock(mutex_);
            std::erase(jobs_, job);
        }
    }
}

}  // namespace bc
