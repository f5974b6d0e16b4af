#include "platform/concurrency/Sleep.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace bc::detail {

namespace {

// One thread that fires every sleep's wake-up at its deadline, or earlier on
// request. Each entry fires exactly once.
class Timer {
public:
    static Timer& shared() {
        static Timer timer;
        return timer;
    }

    ~Timer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    std::uint64_t add(std::chrono::steady_clock::time_point deadline, std::function<void()> fire) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        const auto id = ++lastId_;
        const auto position = byDeadline_.emplace(deadline, Entry{id, std::move(fire)});
        byId_.emplace(id, position);
        changed_.notify_all();
        return id;
    }

    void fireNow(std::uint64_t id) {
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

private:
    struct Entry {
        std::uint64_t id;
        std::function<void()> fire;
    };
    using Entries = std::multimap<std::chrono::steady_clock::time_point, Entry>;

    Timer() = default;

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
            if (deadline > std::chrono::steady_clock::now()) {
                changed_.wait_until(lock, deadline);
                continue;
            }
            auto fire = std::move(first->second.fire);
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
    std::unordered_map<std::uint64_t, Entries::iterator> byId_;
    std::uint64_t lastId_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

SleepAwaiter::SleepAwaiter(std::chrono::steady_clock::duration duration)
    : deadline_(std::chrono::steady_clock::now() + duration) {}

bool SleepAwaiter::await_ready() const {
    return currentStopToken().stop_requested() || deadline_ <= std::chrono::steady_clock::now();
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> coroutine) {
    // The executor runs one job at a time, so the wake-up posted below cannot
    // resume this coroutine before await_suspend has returned.
    auto context = requireTaskContext();
    const auto token = context->token();
    const auto timer = Timer::shared().add(deadline_, [context = std::move(context), coroutine] {
        context->resumeLater(coroutine);
    });
    onStop_.emplace(token, WakeEarly{timer});
}

void SleepAwaiter::await_resume() {
    onStop_.reset();
    throwIfStopped(currentStopToken());
}

void SleepAwaiter::WakeEarly::operator()() const noexcept { Timer::shared().fireNow(timer); }

}  // namespace bc::detail
