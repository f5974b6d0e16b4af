#pragma once
// co_await sleepFor(duration[, clock]): suspends the task without holding its
// thread. Cancelling the task ends the sleep at once with CancellationError
// (a sleep begun by a cancelled task throws straight away). The clock decides
// when the sleep is over: the steady clock by default, a ManualClock in tests.

#include "platform/concurrency/Clock.h"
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
    SleepAwaiter(Clock& clock, Clock::Duration duration);
    SleepAwaiter(const SleepAwaiter&) = delete;
    SleepAwaiter& operator=(const SleepAwaiter&) = delete;

    bool await_ready() const;
    void await_suspend(std::coroutine_handle<> coroutine);
    void await_resume();

private:
    struct WakeEarly {
        Clock* clock;
        Clock::TimerId timer;
        void operator()() const noexcept;
    };

    Clock& clock_;
    Clock::Duration deadline_;
    std::optional<StopCallback<WakeEarly>> onStop_;
};

}  // namespace detail

template <class Rep, class Period>
detail::SleepAwaiter sleepFor(std::chrono::duration<Rep, Period> duration, Clock& clock = steadyClock()) {
    // Far-off sleeps are capped so the deadline cannot overflow.
    constexpr auto longest = std::chrono::hours(24 * 365 * 10);
    if (duration > longest) return detail::SleepAwaiter(clock, longest);
    if (duration < duration.zero()) return detail::SleepAwaiter(clock, Clock::Duration::zero());
    return detail::SleepAwaiter(clock, std::chrono::ceil<Clock::Duration>(duration));
}

}  // namespace bc
