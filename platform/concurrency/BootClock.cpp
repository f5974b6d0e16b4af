/*
 * Keeps timers on boot time with one worker thread, started by the first addTimer, over two
 * indexes of the same entries: a multimap sorted by deadline and a map from id to position in it.
 * Both change together under mutex_. Whichever of the worker, fireNow and cancelTimer removes an
 * entry first takes its callback, so it cannot run twice. Callbacks are called with the mutex
 * released, so they may add or cancel timers.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/concurrency/Clock.h"

namespace bc {

namespace {

// Timers on one thread that sleeps in poll() on a CLOCK_BOOTTIME timerfd
// armed for the earliest deadline, and on an eventfd that says the set of
// timers changed.
class BootClock final : public Clock {
public:
    BootClock() {
        timer_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
        changed_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    // The join comes before the closes because run() polls both descriptors until it sees
    // stopping_. Timers still pending are dropped unfired.
    ~BootClock() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        signal();
        if (thread_.joinable()) thread_.join();
        ::close(timer_);
        ::close(changed_);
    }

    Duration now() const override {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }
    WallTime wallNow() const override { return std::chrono::system_clock::now(); }

    TimerId addTimer(Duration deadline, std::function<void()> fire) override {
        TimerId id;
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
            id = ++lastId_;
            // Multimap iterators stay valid while other entries come and go, which lets byId_ hold
            // positions.
            byId_.emplace(id, byDeadline_.emplace(deadline, Entry{id, std::move(fire)}));
        }
        signal();
        return id;
    }

    void fireNow(TimerId id) override {
        std::function<void()> fire;
        {
            std::lock_guard lock(mutex_);
            const auto found = byId_.find(id);
            if (found == byId_.end()) return;
            fire = std::move(found->second->second.fire);
            byDeadline_.erase(found->second);
            byId_.erase(found);
        }
        fire();
    }

    // Sends no signal: at worst the timerfd stays armed for the removed deadline, and the worker
    // wakes, finds nothing due and goes back to waiting.
    bool cancelTimer(TimerId id) override {
        std::function<void()> dropped;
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

    void signal() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(changed_, &one, sizeof one);
    }

    // Splits the deadline into whole seconds and a remainder: 2.5 s becomes tv_sec 2 and tv_nsec
    // 500000000. Because the time is absolute, a deadline that passes between the check in run()
    // and this call still expires at once.
    void arm(Duration deadline) const {
        itimerspec spec{};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline);
        spec.it_value.tv_sec = seconds.count();
        spec.it_value.tv_nsec = (deadline - seconds).count();
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;  // 0 would disarm
        ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    void run() {
        for (;;) {
            std::function<void()> due;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                if (!byDeadline_.empty()) {
                    const auto first = byDeadline_.begin();
                    if (first->first <= now()) {
                        due = std::move(first->second.fire);
                        byId_.erase(first->second.id);
                        byDeadline_.erase(first);
                    } else {
                        arm(first->first);
                    }
                }
            }
            if (due) {
                due();
                continue;
            }
            // The eventfd holds its count until read, so a signal sent after the mutex was
            // released but before poll() makes poll() return immediately instead of being lost.
            pollfd fds[2] = {{timer_, POLLIN, 0}, {changed_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            std::uint64_t count;
            // Non-blocking reads end the loops once drained; a descriptor left readable would make
            // the next poll() return at once.
            while (::read(timer_, &count, sizeof count) > 0) {}
            while (::read(changed_, &count, sizeof count) > 0) {}
        }
    }

    int timer_ = -1;
    int changed_ = -1;
    mutable std::mutex mutex_;
    Entries byDeadline_;
    std::unordered_map<TimerId, Entries::iterator> byId_;
    TimerId lastId_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

Clock& bootClock() {
    static BootClock clock;
    return clock;
}

}  // namespace bc
