#include "platform/concurrency/ActorLock.h"

#include "platform/concurrency/StopToken.h"

#include <chrono>
#include <optional>
#include <stdexcept>

namespace bc {

namespace {

// How often a wait re-runs a check it cannot be woken by.
constexpr auto kPollInterval = std::chrono::milliseconds(5);

}  // namespace

void ActorLock::lock(const CancellationCheck& check) {
    const bool polled = !isNeverCancelled(check);
    if (polled) check();

    Waiter waiter;
    waiter.thread = std::this_thread::get_id();
    const std::optional<StopToken> token = polled ? stopTokenOf(check) : std::nullopt;

    // The stop callback takes mutex_, so it is made and destroyed outside it.
    auto wakeOnStop = [this, &waiter] {
        std::lock_guard lock(mutex_);
        waiter.wake.notify_one();
    };
    std::optional<StopCallback<decltype(wakeOnStop)>> onStop;

    std::unique_lock lock(mutex_);
    if (held_ && owner_ == waiter.thread) throw std::logic_error("ActorLock is not reentrant");
    if (!held_ && queue_.empty()) {
        held_ = true;
        owner_ = waiter.thread;
        return;
    }
    const auto position = queue_.insert(queue_.end(), &waiter);
    if (token) {
        lock.unlock();
        onStop.emplace(*token, wakeOnStop);
        lock.lock();
    }
    for (;;) {
        if (waiter.granted) return;
        if (!polled) {
            waiter.wake.wait(lock);
            continue;
        }
        if (token) {
            waiter.wake.wait(lock, [&] { return waiter.granted || token->stop_requested(); });
        } else {
            waiter.wake.wait_for(lock, kPollInterval);
        }
        if (waiter.granted) return;
        lock.unlock();
        try {
            check();
        } catch (...) {
            lock.lock();
            abandon(position, waiter);
            lock.unlock();
            throw;  // onStop is destroyed during unwinding, outside mutex_
        }
        lock.lock();
    }
}

void ActorLock::unlock() {
    std::lock_guard lock(mutex_);
    release();
}

void ActorLock::yield(const CancellationCheck& check) {
    if (check) check();
    {
        std::unique_lock lock(mutex_);
        if (queue_.empty()) return;
        // Queue behind everyone waiting now, then let the first of them in.
        Waiter waiter;
        waiter.thread = std::this_thread::get_id();
        queue_.push_back(&waiter);
        release();
        waiter.wake.wait(lock, [&] { return waiter.granted; });
    }
    if (check) check();
}

std::size_t ActorLock::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void ActorLock::relock() {
    Waiter waiter;
    waiter.thread = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        owner_ = waiter.thread;
        return;
    }
    queue_.push_back(&waiter);
    waiter.wake.wait(lock, [&] { return waiter.granted; });
}

void ActorLock::release() {
    if (queue_.empty()) {
        held_ = false;
        owner_ = std::thread::id();
        return;
    }
    // Hand over directly: the lock stays held, so nobody can slip in between.
    Waiter* next = queue_.front();
    queue_.pop_front();
    next->granted = true;
    owner_ = next->thread;
    next->wake.notify_one();
}

void ActorLock::abandon(std::list<Waiter*>::iterator position, Waiter& waiter) {
    if (waiter.granted) {
        // Handed over while the check ran: pass it on as if it had been used.
        release();
    } else {
        queue_.erase(position);
    }
}

}  // namespace bc

