#pragma once
// One worker thread that runs submitted work in order. The owner waits for
// each submission before it touches what the work uses.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace bc::reuse {

class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    std::future<void> submit(std::function<void()> work);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace bc::reuse
