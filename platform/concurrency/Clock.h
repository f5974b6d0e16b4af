#pragma once
// Time as the program reads it: a monotonic line for intervals and timers, the
// wall clock for dates, and one-shot timers on the monotonic line. Code that
// waits or dates things takes a Clock&, so tests drive time by hand with a
// ManualClock instead of sleeping.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace bc {

class Clock {
public:
    using Duration = std::chrono::nanoseconds;
    using WallTime = std::chrono::system_clock::time_point;
    using TimerId = std::uint64_t;

    virtual ~Clock() = default;

    // Time on the clock's monotonic line since its own epoch; never goes back.
    virtual Duration now() const = 0;
    // The date and time.
    virtual WallTime wallNow() const = 0;

    // Calls `fire` exactly once, on a thread of the clock's choosing and never
    // inside addTimer, once now() has reached `deadline` (or earlier through
    // fireNow). `fire` must not block.
    virtual TimerId addTimer(Duration deadline, std::function<void()> fire) = 0;
    // Fires a pending timer at once, on the calling thread; nothing when it
    // has fired already.
    virtual void fireNow(TimerId timer) = 0;
    // Drops a pending timer unfired; false when it has fired already.
    virtual bool cancelTimer(TimerId timer) = 0;
};

// CLOCK_MONOTONIC and the system clock, with one timer thread for all timers.
Clock& steadyClock();

// CLOCK_BOOTTIME, which keeps counting while the machine is suspended, with
// timers on a timerfd of that clock: a wait of ten minutes is over ten
// minutes after it began, however long the machine slept meanwhile.
Clock& bootClock();

// A clock that moves only when told to. Timers fire inside advance(), in
// deadline order, on the calling thread, with no lock held.
class ManualClock final : public Clock {
public:
    // Starts at monotonic zero and at `wall` (by default 2026-01-05 00:00 UTC).
    explicit ManualClock(WallTime wall = WallTime(std::chrono::seconds(1767571200)));

    Duration now() const override;
    WallTime wallNow() const override;
    TimerId addTimer(Duration deadline, std::function<void()> fire) override;
    void fireNow(TimerId timer) override;
    bool cancelTimer(TimerId timer) override;

    // Moves both lines forward by `step`, firing every timer that falls due.
    void advance(Duration step);
    // Sets the wall clock alone (a clock set back or forward by the user).
    void setWall(WallTime wall);
    // Timers not yet fired.
    std::size_t pendingTimers() const;

private:
    mutable std::mutex mutex_;
    Duration now_{0};
    WallTime wall_;
    std::multimap<Duration, std::pair<TimerId, std::function<void()>>> byDeadline_;
    std::unordered_map<TimerId, std::multimap<Duration, std::pair<TimerId, std::function<void()>>>::iterator> byId_;
    TimerId lastId_ = 0;
};

// The reference date of stored dates: seconds since 2001-01-01 00:00:00 UTC,
// fractions allowed.
inline constexpr std::int64_t kUnixSecondsAt2001 = 978307200;
double secondsSince2001(Clock::WallTime time);
// None for a value that is not finite or lies beyond what a time point holds.
std::optional<Clock::WallTime> wallTimeFromSecondsSince2001(double seconds);

}  // namespace bc
