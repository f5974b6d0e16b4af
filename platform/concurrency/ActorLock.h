#pragma once
// The isolation of a service that behaves as an actor: a fair lock that hands
// itself to waiters in strict arrival order.
//
// Every operation of such a service holds the lock for its whole run. Where
// other calls may interleave (between chunks), the operation yields; work that
// runs off the actor (a call into another actor, a long computation that needs
// none of the service's state) runs inside suspendWhile with the lock released.
//
// The lock is not reentrant: an operation must not call another locking
// operation of the same service while it holds the lock (split such code into
// unlocked helpers). Locking again on the holding thread throws
// std::logic_error instead of deadlocking.

#include "platform/concurrency/Cancellation.h"

#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace bc {

class ActorLock {
public:
    ActorLock() = default;
    ActorLock(const ActorLock&) = delete;
    ActorLock& operator=(const ActorLock&) = delete;

    // Waits for the lock in strict arrival order. `check` is called before
    // waiting and while waiting; when it throws, the waiter leaves the queue
    // (the others keep their order) and the exception propagates without the
    // lock held. A check made by checkFor(token) wakes the wait at once; any
    // other check is polled every few milliseconds.
    void lock(const CancellationCheck& check = neverCancelled);

    // Hands the lock to the longest waiter, or frees it.
    void unlock();

    // Lets every waiter queued before the call run once, then takes the lock
    // back behind them; returns at once when nobody waits. `check` runs
    // before the lock is given up and after it is back, so the call returns
    // or throws with the lock held either way.
    void yield(const CancellationCheck& check = neverCancelled);

    // Runs `work` with the lock released and takes it back afterwards, in
    // arrival order, whether `work` returns or throws. Gives what `work` gives.
    template <class F>
    decltype(auto) suspendWhile(F&& work);

    // How many wait for the lock now (diagnostics and tests).
    std::size_t waiting() const;

    // Holds the lock for a scope.
    class Guard {
    public:
        explicit Guard(ActorLock& lock, const CancellationCheck& check = neverCancelled)
            : lock_(lock) {
            lock_.lock(check);
        }
        ~Guard() { lock_.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        void yield(const CancellationCheck& check = neverCancelled) { lock_.yield(check); }
        template <class F>
        decltype(auto) suspendWhile(F&& work) {
            return lock_.suspendWhile(std::forward<F>(work));
        }

    private:
        ActorLock& lock_;
    };

private:
    struct Waiter {
        std::condition_variable wake;
        std::thread::id thread;
        bool granted = false;
    };

    // Takes the lock in arrival order without any cancellation.
    void relock();
    // Both with mutex_ held.
    void release();
    void abandon(std::list<Waiter*>::iterator position, Waiter& waiter);

    mutable std::mutex mutex_;
    bool held_ = false;
    std::thread::id owner_;
    std::list<Waiter*> queue_;
};

template <class F>
decltype(auto) ActorLock::suspendWhile(F&& work) {
    unlock();
    struct Relock {
        ActorLock& lock;
        ~Relock() { lock.relock(); }
    } relock{*this};
    return std::forward<F>(work)();
}

}  // namespace bc
