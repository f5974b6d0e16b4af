#include "platform/concurrency/Sleep.h"

#include <utility>

namespace bc::detail {

SleepAwaiter::SleepAwaiter(Clock& clock, Clock::Duration duration)
    : clock_(clock), deadline_(clock.now() + duration) {}

bool SleepAwaiter::await_ready() const {
    return currentStopToken().stop_requested() || deadline_ <= clock_.now();
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> coroutine) {
    // The executor runs one job at a time, so the wake-up posted below cannot
    // resume this coroutine before await_suspend has returned.
    auto context = requireTaskContext();
    const auto token = context->token();
    const auto timer = clock_.addTimer(deadline_, [context = std::move(context), coroutine] {
        context->resumeLater(coroutine);
    });
    onStop_.emplace(token, WakeEarly{&clock_, timer});
}

void SleepAwaiter::await_resume() {
    onStop_.reset();
    throwIfStopped(currentStopToken());
}

void SleepAwaiter::WakeEarly::operator()() const noexcept { clock->fireNow(timer); }

}  // namespace bc::detail
