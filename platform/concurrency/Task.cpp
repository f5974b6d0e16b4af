/*
 * Runs spawned tasks step by step: each resumption is posted to the executor as a ResumeJob, which
 * makes the task's context current on that thread while the coroutine runs. The free functions
 * read this thread-local, so they answer for a task only when called from its own code. When a
 * task ends, finish() posts each awaiter through that awaiter's own context.
 */
#include "platform/concurrency/Task.h"

#include "platform/concurrency/TaskHandle.h"

#include <stdexcept>

namespace bc {

namespace detail {

namespace {

thread_local TaskContext* current = nullptr;

// One step of a task on its executor. Destroyed unrun (the executor went
// away first), it takes the task's frames with it, which also ends the task
// for its awaiters.
class ResumeJob {
public:
    ResumeJob(std::shared_ptr<TaskContext> context, std::coroutine_handle<> coroutine)
        : context_(std::move(context)), coroutine_(coroutine) {}
    ResumeJob(const ResumeJob&) = delete;
    ResumeJob& operator=(const ResumeJob&) = delete;
    ~ResumeJob() {
        if (coroutine_) context_->destroyRoot();
    }

    void run() {
        // Emptied before resuming, so that the destructor takes the step as run and leaves the
        // root frame alone.
        auto coroutine = std::exchange(coroutine_, {});
        TaskContext* outer = std::exchange(current, context_.get());
        coroutine.resume();
        current = outer;
    }

private:
    std::shared_ptr<TaskContext> context_;
    std::coroutine_handle<> coroutine_;
};

}  // namespace

void TaskContext::resumeLater(std::coroutine_handle<> coroutine) {
    // Shared, so that copies of the posted lambda stand for one step and the destructor acts when
    // the last copy goes.
    auto job = std::make_shared<ResumeJob>(shared_from_this(), coroutine);
    executor_.post([job] { job->run(); });
}

void TaskContext::destroyRoot() noexcept {
    // Cleared first: destroying the frame runs ~RootState, which can come back to this context
    // through abandon() and finish().
    if (auto root = std::exchange(root_, {})) root.destroy();
}

TaskContext* currentTaskContext() noexcept { return current; }

std::shared_ptr<TaskContext> requireTaskContext() {
    if (current == nullptr) throw std::logic_error("Awaited outside a spawned task.");
    return current->shared_from_this();
}

void YieldAwaiter::await_suspend(std::coroutine_handle<> coroutine) const {
    requireTaskContext()->resumeLater(coroutine);
}

bool TaskStateBase::addAwaiter(std::shared_ptr<TaskContext> awaiter, std::coroutine_handle<> coroutine) {
    std::lock_guard lock(mutex_);
    // Read under the lock finish() holds when setting it, so an awaiter is either queued in time
    // or told to go on.
    if (finished_) return false;
    awaiters_.emplace_back(std::move(awaiter), coroutine);
    return true;
}

void TaskStateBase::finish(std::unique_lock<std::mutex> lock) {
    finished_ = true;
    context_->setRoot({});  // the root frame is ending: nothing left to destroy
    auto awaiters = std::move(awaiters_);
    awaiters_.clear();
    lock.unlock();
    for (auto& [context, coroutine] : awaiters) context->resumeLater(coroutine);
}

}  // namespace detail

StopToken currentStopToken() {
    const auto* context = detail::currentTaskContext();
    return context ? context->token() : StopToken();
}

bool isCancelled() { return currentStopToken().stop_requested(); }

void checkCancellation() { throwIfStopped(currentStopToken()); }

CancellationCheck currentCancellationCheck() {
    if (detail::currentTaskContext() == nullptr) return neverCancelled;
    return checkFor(currentStopToken());
}

}  // namespace bc
