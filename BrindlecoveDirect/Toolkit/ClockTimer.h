#pragma once
// A single-shot timer on a Clock, for the window's waits: the steady clock
// in the program, a ManualClock that tests advance by hand. Its timeout runs
// on the Qt event loop's thread (the clock fires on a thread of its own),
// unless the timer was stopped, started again or destroyed first.

#include "platform/concurrency/Clock.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace bc::toolkit {

class ClockTimer {
public:
    // Create it on the event loop's thread.
    ClockTimer(Clock& clock, std::function<void()> timeout);
    ~ClockTimer();
    ClockTimer(const ClockTimer&) = delete;
    ClockTimer& operator=(const ClockTimer&) = delete;

    // Starts the wait again from now.
    void start(std::chrono::milliseconds delay);
    void stop();

private:
    // What a firing clock timer reaches through a weak pointer; a timeout
    // of an earlier start (a later generation is current) does nothing.
    struct Shared {
        std::function<void()> timeout;
        std::uint64_t generation = 0;
    };

    Clock& clock_;
    std::shared_ptr<Shared> shared_;
    std::optional<Clock::TimerId> timer_;
};

}  // namespace bc::toolkit
