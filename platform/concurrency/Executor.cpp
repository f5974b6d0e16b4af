#include "platform/concurrency/Executor.h"

#include <chrono>
#include <utility>

namespace bc {

void destroyUnrunJobs(std::mutex& mutex, std::deque<std::function<void()>>& queue) {
    // Destroying a job may post others, so drain until nothing new arrives.
    for (;;) {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(mutex);
            jobs.swap(queue);
        }
        if (jobs.empty()) return;
        while (!jobs.empty()) jobs.pop_front();
    }
}

ManualExecutor::~ManualExecutor() { destroyUnrunJobs(mutex_, jobs_); }

void ManualExecutor::post(std::function<void()> job) {
    // Notified under the mutex: once the job is visible, the executor may run
    // it and be destroyed, and must not be touched here any more.
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    posted_.notify_all();
}

bool ManualExecutor::runOne() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (jobs_.empty()) return false;
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    job();
    return true;
}

std::size_t ManualExecutor::runAll() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

void ManualExecutor::runUntil(const std::function<bool()>& done) {
    while (!done()) {
        if (runOne()) continue;
        std::unique_lock lock(mutex_);
        // Re-test `done` now and then: it may turn true without a post.
        posted_.wait_for(lock, std::chrono::milliseconds(10), [this] { return !jobs_.empty(); });
    }
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace bc
