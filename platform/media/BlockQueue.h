#pragma once
// Blocks handed from one producing thread to one reader, a few at most in
// between: the producer waits while `capacity` blocks wait to be read, the
// reader gets them in order, then the end or the producer's failure.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <utility>

namespace bc::media {

template <class Block>
class BlockQueue {
public:
    explicit BlockQueue(std::size_t capacity) : capacity_(capacity) {}

    // Producer: waits for room; false once the reader has stopped the queue.
    bool push(Block block) {
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopped_ || ready_.size() < capacity_; });
            if (stopped_) return false;
            ready_.push_back(std::move(block));
        }
        changed_.notify_all();
        return true;
    }
    // Producer: no more blocks; `failure` (when set) follows the blocks.
    void end(std::exception_ptr failure = nullptr) {
        {
            const std::lock_guard lock(mutex_);
            failure_ = failure;
            ended_ = true;
        }
        changed_.notify_all();
    }
    bool stopped() {
        const std::lock_guard lock(mutex_);
        return stopped_;
    }

    // Reader: the next block; false at the end, or the failure rethrown.
    bool pop(Block& block) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
        if (!ready_.empty()) {
            block = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            changed_.notify_all();
            return true;
        }
        if (failure_) std::rethrow_exception(failure_);
        return false;
    }
    // Reader: gone; the producer's pushes fail from now on.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> ready_;
    std::exception_ptr failure_;
    bool ended_ = false;
    bool stopped_ = false;
};

}  // namespace bc::media
