/*
 * Reads the monotonic clock as one nanosecond count and polls, without a lock, for a render
 * thread's first call.
 */
#include "platform/audio/AudioOutput.h"

#include <ctime>
#include <thread>

namespace bc::audio {

std::uint64_t monotonicNanos() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec);
}

bool detail::awaitRenders(const std::atomic<std::uint64_t>& renders, const std::atomic<bool>& running,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The count is tested before the deadline, so an earlier render gives true even with a zero
    // timeout.
    while (renders.load() == 0) {
        if (!running.load() || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

}  // namespace bc::audio
