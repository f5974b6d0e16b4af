// The render side of the preview keeps to real-time rules: over a minute of
// switching, seeking, stopping and failing, no render call allocates, frees
// or takes a lock. Allocation and pthread_mutex_lock are counted while a
// render call runs on this program's threads.

#include "PlaybackTestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

thread_local bool inRender = false;
std::atomic<long> allocations{0};
std::atomic<long> locks{0};

void* allocate(std::size_t size) {
    if (inRender) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void* allocateAligned(std::size_t size, std::align_val_t alignment) {
    if (inRender) allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = std::size_t(alignment);
    if (void* block = std::aligned_alloc(align, (size + align - 1) / align * align)) return block;
    throw std::bad_alloc();
}

void release(void* block) noexcept {
    if (inRender && block != nullptr) allocations.fetch_add(1, std::memory_order_relaxed);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocateAligned(size, alignment); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }

namespace {
using LockFunction = int (*)(pthread_mutex_t*);
std::atomic<LockFunction> realLock{nullptr};
}  // namespace

// Takes the place of the C library's lock for the whole program and counts
// the calls made inside render calls.
extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (inRender) locks.fetch_add(1, std::memory_order_relaxed);
    LockFunction real = realLock.load(std::memory_order_acquire);
    if (real == nullptr) {
        real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        realLock.store(real, std::memory_order_release);
    }
    return real(mutex);
}

namespace bc::testing {
namespace {

// Marks the render calls of the target it wraps.
class Probe final : public audio::RenderTarget {
public:
    audio::RenderTarget* inner = nullptr;
    void render(float* out, std::uint32_t frames, const audio::RenderTime& time) noexcept override {
        inRender = true;
        inner->render(out, frames, time);
        inRender = false;
    }
};

class ProbedOutput final : public audio::OfflineOutput {
public:
    void start(audio::RenderTarget& target) override {
        probe_.inner = &target;
        OfflineOutput::start(probe_);
    }

private:
    Probe probe_;
};

TEST(RealTimeRender, NeverAllocatesFreesOrLocksThroughAMinuteOfUse) {
    ProbedOutput* output = nullptr;
    OfflineRig rig([&]() -> std::unique_ptr<audio::AudioOutput> {
        auto made = std::make_unique<ProbedOutput>();
        output = made.get();
        return made;
    });
    const std::int64_t frames = 20 * 48'000;
    auto failing = ramp(frames, 0.25f, 2);
    failing->setFault(ScriptedSource::Fault::throws, 15 * 48'000);
    runTask(rig.driver.load(ramp(frames, 1.0f, 2), {{0, ramp(frames, 0.5f, 2)}, {4, failing}}, [] {}));
    rig.output = output;
    output->setCapturing(false);
    output->setLatencyFrames(2048);

    // Probe the probe: an allocation inside a render call is seen.
    // Through a volatile pointer: a new-expression whose result is unused may
    // be dropped by the compiler with its delete.
    inRender = true;
    int* volatile probe = new int(1);
    delete probe;
    inRender = false;
    ASSERT_EQ(allocations.exchange(0), 2);
    std::mutex probeLock;
    inRender = true;
    probeLock.lock();
    inRender = false;
    probeLock.unlock();
    ASSERT_EQ(locks.exchange(0), 1);

    std::atomic<int> ends{0}, failures{0};
    const auto again = [&] { ++ends; };
    const auto failed = [&] {
        ++failures;
        ++ends;
    };
    const std::uint32_t callback = 512;
    const std::int64_t total = 60 * 48'000;
    int refusedStarts = 0;
    const auto play = [&](double seconds) {
        try {
            runTask(rig.driver.play(seconds, again, failed));
        } catch (const std::runtime_error&) {
            ++refusedStarts;  // the failing rendition within the first blocks
        }
    };
    play(0.0);
    for (std::int64_t done = 0; done < total; done += callback) {
        const std::int64_t second = done / 48'000;
        if (done % 12'000 < callback) {  // a switch every quarter second
            const int step = int(done / 12'000) % 3;
            rig.driver.setVolumes(step == 0 ? 1.0f : 0.0f, {{0, step == 1 ? 1.0f : 0.0f}, {4, step == 2 ? 1.0f : 0.0f}});
        }
        if (done % (7 * 48'000) < callback) play(double(second % 17));  // seeks
        if (done % (11 * 48'000) < callback) {
            rig.driver.stop(false);
            play(double(second % 13));
        }
        rig.pump(callback, callback);
        if (ends.exchange(0) > 0) play(0.0);  // ended or failed: go on
    }
    EXPECT_GT(failures.load(), 0);
    EXPECT_GT(refusedStarts, 0);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(locks.load(), 0);
}

}  // namespace
}  // namespace bc::testing
