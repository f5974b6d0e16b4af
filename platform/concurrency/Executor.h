#pragma once
// Where tasks run. The interface thread's event loop is one executor (its
// adapter lives with the application); tests step a ManualExecutor by hand.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace bc {

// Runs posted jobs one at a time, in the order they were posted, on one thread.
// post() may be called from any thread. An executor outlives the tasks spawned
// on it; jobs still queued when it is destroyed are destroyed unrun, and a task
// whose next step was among them ends with CancellationError.
class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    virtual void post(std::function<void()> job) = 0;
};

// Destroys the jobs left in `jobs` unrun, including those that destroying
// them posts (a dropped task tells its awaiters); for executors going away.
void destroyUnrunJobs(std::mutex& mutex, std::deque<std::function<void()>>& jobs);

// A main executor that runs only when told to: deterministic interleavings.
class ManualExecutor final : public MainExecutor {
public:
    ManualExecutor() = default;
    ~ManualExecutor() override;

    void post(std::function<void()> job) override;

    // Runs the oldest job; false when there was none.
    bool runOne();
    // Runs jobs until none is queued, including those posted meanwhile;
    // gives how many ran.
    std::size_t runAll();
    // Runs jobs as they come, waiting for posts from other threads, until
    // `done` holds (tested before every job and after every wait).
    void runUntil(const std::function<bool()>& done);

    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> jobs_;
};

}  // namespace bc
