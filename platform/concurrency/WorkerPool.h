#pragma once
// A fixed set of worker threads running queued jobs in submission order.
// Blocking service calls (the media and enhancement services, file reading,
// measurements) run here, never on the interface thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace bc {

class WorkerPool {
public:
    // Starts `threads` workers (at least one). A non-empty `name` names every
    // worker thread (what debuggers, `top -H` and crash reports show); the
    // system keeps at most its first 15 bytes.
    explicit WorkerPool(std::size_t threads, std::string name = {});
    // Runs the jobs still queued, then joins the workers.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process-wide pool: at least four threads, more on machines with more
    // cores. Its jobs are mostly blocking calls that wait on actors or disks,
    // so a few extra threads keep one long call from queueing the others.
    static WorkerPool& shared();

    std::size_t size() const noexcept { return workers_.size(); }
    const std::string& name() const noexcept { return name_; }

    // Queues a job. A job must not throw (an escaping exception terminates).
    void post(std::function<void()> job);

    // Queues `f` and gives its result, or its exception, through a future.
    template <class F>
    auto submit(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
        using R = std::invoke_result_t<std::decay_t<F>&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::string name_;
    std::vector<std::thread> workers_;
};

}  // namespace bc
