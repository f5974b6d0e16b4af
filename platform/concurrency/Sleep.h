#pragma once
// co_await sleepFor(duration): suspends the task without holding its thread.
// Cancelling the task ends the sleep at once with CancellationError (a sleep
// begun by a cancelled task throws straight away).

#include "platform/concurrency/StopToken.h"
#include "platform/concurrency/Task.h"

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>

namespace bc {

namespace detail {

class SleepAwaiter {
public:
    explicit SleepAwaiter(std::chrono::steady_clock::duration duration);
    SleepAwaiter(const SleepAwaiter&) = delete;
    SleepAwaiter& operator=(const SleepAwaiter&) = delete;

    bool await_ready() const;
    void await_suspend(std::coroutine_handle<> coroutine);
    void await_resume();

private:
    struct WakeEarly {
        std::uint64_t timer;
        void operator()() const noexcept;
    };

    std::chrono::steady_clock::time_point deadline_;
    std::optional<StopCallback<WakeEarly>> onStop_;
};

}  // namespace detail

template <class Rep, class Period>
detail::SleepAwaiter sleepFor(std::chrono::duration<Rep, Period> duration) {
    // Far-off sleeps are capped so the deadline cannot overflow.
    constexpr auto longest = std::chrono::hours(24 * 365 * 10);
    if (duration > longest) return detail::SleepAwaiter(longest);
    return detail::SleepAwaiter(std::chrono::ceil<std::chrono::steady_clock::duration>(duration));
}

}  // namespace bc
