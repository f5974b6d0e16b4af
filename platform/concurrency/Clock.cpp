/*
 * Provides a real-time clock whose worker thread sleeps until the earliest deadline, a hand-driven
 * clock without a thread, and conversions between wall time and seconds since 2001. Both clocks
 * hold each timer in a multimap sorted by deadline and in a map from id to its position there,
 * changed together under a mutex. Removing the entry claims its callback, so only one of firing,
 * fireNow and cancelTimer gets it. Callbacks are called after the mutex is released, which lets
 * them use the clock themselves.
 */
#include "platform/concurrency/Clock.h"

#include <cmath>
#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

namespace bc {

namespace {

// One thread that fires every timer of the steady clock at its deadline, or
// earlier on request. Each entry fires exactly once.
class SteadyClock final : public Clock {
public:
    // Timers still pending are dropped unfired, while a callback already running is waited for by
    // the join.
    ~SteadyClock() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    Duration now() const override {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
    }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }

    TimerId addTimer(Duration deadline, std::function<void()> fire) override {
        std::lock_guard lock(mutex_);
        // Started by the first timer, so a clock used only to read time has no thread. run()
        // blocks on mutex_ until this call returns.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        const auto id = ++lastId_;
        const auto position = byDeadline_.emplace(deadline, Entry{id, std::move(fire)});
        byId_.emplace(id, position);
        // The new deadline may be earlier than the one the worker is sleeping towards, so it has
        // to look again.
        changed_.notify_all();
        return id;
    }

    void fireNow(TimerId id) override {
        std::function<void()> fire;
        {
            std::lock_guard lock(mutex_);
            const auto found = byId_.find(id);
            if (found == byId_.end()) return;  // fired already
            fire = std::move(found->second->second.fire);
            byDeadline_.erase(found->second);
            byId_.erase(found);
        }
        fire();
    }

    bool cancelTimer(TimerId id) override {
        std::function<void()> dropped;  // destroyed outside the lock
        std::lock_guard lock(mutex_);
        const auto found = byId_.find(id);
        if (found == byId_.end()) return false;
        dropped = std::move(found->second->second.fire);
        byDeadline_.erase(found->second);
        byId_.erase(found);
        return true;
    }

private:
    struct Entry {
        TimerId id;
        std::function<void()> fire;
    };
    using Entries = std::multimap<Duration, Entry>;

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (byDeadline_.empty()) {
                changed_.wait(lock);
                continue;
            }
            const auto first = byDeadline_.begin();
            // A copy: the entry may go (woken early) while this waits.
            const auto deadline = first->first;
            if (deadline > now()) {
                changed_.wait_until(lock, std::chrono::steady_clock::time_point(
                                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline)));
                continue;
            }
            auto fire = std::move(first->second.fire);
            // The id is read from the entry, so byId_ is cleaned before the entry goes. With both
            // gone before unlocking, a fireNow or cancelTimer made during fire() finds nothing.
            byId_.erase(first->second.id);
            byDeadline_.erase(first);
            lock.unlock();
            fire();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    Entries byDeadline_;
    std::unordered_map<TimerId, Entries::iterator> byId_;
    TimerId lastId_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

Clock& steadyClock() {
    static SteadyClock clock;
    return clock;
}

ManualClock::ManualClock(WallTime wall) : wall_(wall) {}

Clock::Duration ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Clock::WallTime ManualClock::wallNow() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

// Only records the timer: even a deadline already reached waits for advance() or fireNow(), and an
// advance by zero is enough to fire it.
Clock::TimerId ManualClock::addTimer(Duration deadline, std::function<void()> fire) {
    std::lock_guard lock(mutex_);
    const auto id = ++lastId_;
    byId_.emplace(id, byDeadline_.emplace(deadline, std::make_pair(id, std::move(fire))));
    return id;
}

void ManualClock::fireNow(TimerId timer) {
    std::function<void()> fire;
    {
        std::lock_guard lock(mutex_);
        const auto found = byId_.find(timer);
        if (found == byId_.end()) return;
        fire = std::move(found->second->second.second);
        byDeadline_.erase(found->second);
        byId_.erase(found);
    }
    fire();
}

bool ManualClock::cancelTimer(TimerId timer) {
    std::function<void()> dropped;
    std::lock_guard lock(mutex_);
    const auto found = byId_.find(timer);
    if (found == byId_.end()) return false;
    dropped = std::move(found->second->second.second);
    byDeadline_.erase(found->second);
    byId_.erase(found);
    return true;
}

// From 0 with timers at 3 s and 7 s, an advance of 10 s fires them with now() at 3 and 7, then
// ends at 10. If the first callback adds a timer for 9 s, it fires in the same call, because each
// round reads the map afresh.
void ManualClock::advance(Duration step) {
    Duration target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + step;
        // The wall clock takes the whole step before any timer fires, so callbacks see its final
        // value while now() moves from deadline to deadline.
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
    }
    // Fires in deadline order, moving the monotonic line to each deadline so
    // that a fired timer sees the time it was due at.
    for (;;) {
        std::function<void()> fire;
        {
            std::lock_guard lock(mutex_);
            const auto first = byDeadline_.begin();
            if (first == byDeadline_.end() || first->first > target) {
                now_ = target;
                return;
            }
            // An overdue deadline leaves now_ alone rather than pulling it back.
            if (first->first > now_) now_ = first->first;
            fire = std::move(first->second.second);
            byId_.erase(first->second.first);
            byDeadline_.erase(first);
        }
        fire();
    }
}

void ManualClock::setWall(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
}

std::size_t ManualClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return byDeadline_.size();
}

// Unix time 978307201.5 gives 1.5, and dates before 2001 come out negative.
double secondsSince2001(Clock::WallTime time) {
    const auto since = std::chrono::duration<double>(time.time_since_epoch()).count();
    return since - static_cast<double>(kUnixSecondsAt2001);
}

std::optional<Clock::WallTime> wallTimeFromSecondsSince2001(double seconds) {
    if (!std::isfinite(seconds)) return std::nullopt;
    const double unix = seconds + static_cast<double>(kUnixSecondsAt2001);
    // system_clock counts nanoseconds in 64 bits: about ±292 years.
    constexpr double limit = 9.0e9;
    // Checked before the cast, since converting an out-of-range double to an integer is undefined.
    // The limit stays below the roughly 9.22e9 seconds that 64-bit nanoseconds can hold, so the
    // largest input accepted is 8021692800.
    if (unix > limit || unix < -limit) return std::nullopt;
    return Clock::WallTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(unix)));
}

}  // namespace bc
