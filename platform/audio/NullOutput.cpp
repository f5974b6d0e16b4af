/*
 * Paces a render target from a private thread: start launches run, which renders into a scratch
 * buffer over and over until stop raises stopping_ and joins.
 */
#include "platform/audio/NullOutput.h"

#include <cerrno>
#include <ctime>

namespace bc::audio {

NullOutput::~NullOutput() { stop(); }

void NullOutput::start(RenderTarget& target) {
    std::lock_guard lock(control_);
    if (thread_.joinable()) return;
    stopping_ = false;
    renders_ = 0;
    running_ = true;
    thread_ = std::thread([this, target = &target, first = monotonicNanos()] { run(target, first); });
}

// run does not take control_, so the join can finish with the lock held. A sleeping thread sees
// stopping_ only when its current period ends.
void NullOutput::stop() noexcept {
    std::lock_guard lock(control_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    running_ = false;
}

bool NullOutput::awaitFirstRender(std::chrono::milliseconds timeout) {
    return detail::awaitRenders(renders_, running_, timeout);
}

void NullOutput::run(RenderTarget* target, std::uint64_t firstHost) {
    // Periods are timed from the start, not from each wake, so the pace does
    // not drift however late a wake comes.
    std::uint64_t period = 0;
    while (!stopping_.load()) {
        // Multiplying before dividing keeps lost fractions from adding up: period 3 begins
        // 32,000,000 ns after firstHost, not 3 × 10,666,666.
        const std::uint64_t host =
            firstHost + period * kPeriodFrames * 1'000'000'000u / std::uint64_t(kOutputRate);
        target->render(scratch_.data(), kPeriodFrames, RenderTime{host, 0});
        renders_.fetch_add(1);
        ++period;
        const std::uint64_t next =
            firstHost + period * kPeriodFrames * 1'000'000'000u / std::uint64_t(kOutputRate);
        timespec wake{time_t(next / 1'000'000'000u), long(next % 1'000'000'000u)};
        // The deadline is absolute, so a sleep cut short by a signal is simply repeated with the
        // same value.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
        }
    }
}

}  // namespace bc::audio
