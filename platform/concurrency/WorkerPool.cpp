#include "platform/concurrency/WorkerPool.h"

#include <algorithm>

#include <pthread.h>

namespace bc {

WorkerPool::WorkerPool(std::size_t threads, std::string name) : name_(std::move(name)) {
    threads = std::max<std::size_t>(threads, 1);
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        workers_.emplace_back([this] {
            if (!name_.empty()) {
                // The kernel's limit is 16 bytes with the terminator; a longer
                // name would make the call fail and leave the thread unnamed.
                const std::string shortName = name_.substr(0, 15);
                pthread_setname_np(pthread_self(), shortName.c_str());
            }
            work();
        });
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

void WorkerPool::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, and nothing left to run
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

}  // namespace bc
