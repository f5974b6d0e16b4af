/*
 * Hands tasks from submitting threads to one worker through a locked deque, and drains what is
 * queued before the destructor returns.
 */
#include "engines/StudioNetwork/SerialQueue.h"

#include <pthread.h>

namespace bc::reuse {

// thread_ is declared last, so the state run() uses exists before it starts.
SerialQueue::SerialQueue() : thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::future<void> SerialQueue::submit(std::function<void()> work) {
    std::packaged_task<void()> task(std::move(work));
    std::future<void> done = task.get_future();
    {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done;
}

void SerialQueue::run() {
    ::pthread_setname_np(::pthread_self(), "studio.cnn");
    for (;;) {
        std::packaged_task<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !work_.empty(); });
            if (work_.empty()) return;
            task = std::move(work_.front());
            work_.pop_front();
        }
        // Runs unlocked, so others can submit meanwhile; an exception goes into the future.
        task();
    }
}

}  // namespace bc::reuse
