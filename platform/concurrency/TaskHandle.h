#pragma once
// Spawning tasks on an executor, and the handles that cancel and await them.
//
// spawn() posts the task's start to the executor and gives a handle at once.
// Cancelling asks the task to stop: its pending and later sleeps and pool
// jobs see it (Sleep.h, RunBlocking.h), and its code can test it
// (currentCancellationCheck() and friends in Task.h). The task still runs to
// its end, so its own handlers see the cancellation; awaiting it gives what it
// ended with, CancellationError when it stopped for the cancellation.
// Dropping every handle lets the task run on unobserved. spawn() and the
// handle's members may be used from any thread.

#include "platform/concurrency/Executor.h"
#include "platform/concurrency/StopToken.h"
#include "platform/concurrency/Task.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace bc {

template <class T>
class TaskHandle;

namespace detail {

template <class U, class F>
TaskHandle<U> spawnWith(MainExecutor& executor, F make);

class TaskStateBase {
public:
    explicit TaskStateBase(MainExecutor& executor)
        : context_(std::make_shared<TaskContext>(executor)) {}

    const std::shared_ptr<TaskContext>& context() const noexcept { return context_; }
    bool finished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }
    // Queues `coroutine` for resumption when the task ends; false when it
    // has ended already (the awaiter goes on at once).
    bool addAwaiter(std::shared_ptr<TaskContext> awaiter, std::coroutine_handle<> coroutine);

protected:
    // With mutex_ held by `lock`: marks the end and wakes the awaiters.
    void finish(std::unique_lock<std::mutex> lock);
    mutable std::mutex mutex_;

private:
    std::shared_ptr<TaskContext> context_;
    bool finished_ = false;
    std::vector<std::pair<std::shared_ptr<TaskContext>, std::coroutine_handle<>>> awaiters_;
};

template <class T>
class TaskState : public TaskStateBase {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

public:
    using TaskStateBase::TaskStateBase;

    template <class... U>
    void setValue(U&&... value) {
        std::unique_lock lock(mutex_);
        value_.emplace(std::forward<U>(value)...);
        finish(std::move(lock));
    }
    void setError(std::exception_ptr error) {
        std::unique_lock lock(mutex_);
        error_ = std::move(error);
        finish(std::move(lock));
    }
    // For a task whose frames were destroyed before it could end.
    void abandon() {
        std::unique_lock lock(mutex_);
        if (value_ || error_) return;
        error_ = std::make_exception_ptr(CancellationError());
        finish(std::move(lock));
    }
    // The outcome of an ended task: a copy of its value (moved out when T
    // cannot be copied, so such a result can be taken once), or its exception.
    T result() {
        std::lock_guard lock(mutex_);
        if (error_) std::rethrow_exception(error_);
        if (!value_) throw std::logic_error("The task has not ended yet.");
        if constexpr (std::is_void_v<T>) {
            return;
        } else if constexpr (std::is_copy_constructible_v<T>) {
            return *value_;
        } else {
            return std::move(*value_);
        }
    }

private:
    std::optional<Stored> value_;
    std::exception_ptr error_;
};

template <class T>
class HandleAwaiter {
public:
    explicit HandleAwaiter(std::shared_ptr<TaskState<T>> state) noexcept : state_(std::move(state)) {}
    bool await_ready() const { return state_->finished(); }
    bool await_suspend(std::coroutine_handle<> coroutine) {
        return state_->addAwaiter(requireTaskContext(), coroutine);
    }
    T await_resume() { return state_->result(); }

protected:
    std::shared_ptr<TaskState<T>> state_;
};

template <class T>
class CancellingAwaiter : public HandleAwaiter<T> {
public:
    using HandleAwaiter<T>::HandleAwaiter;
    bool await_suspend(std::coroutine_handle<> coroutine) {
        onStop_.emplace(currentStopToken(), CancelTarget{this->state_->context()});
        return HandleAwaiter<T>::await_suspend(coroutine);
    }

private:
    struct CancelTarget {
        std::shared_ptr<TaskContext> target;
        void operator()() const noexcept { target->cancel(); }
    };
    std::optional<StopCallback<CancelTarget>> onStop_;
};

struct RootTask {
    struct promise_type {
        RootTask get_return_object() noexcept {
            return {std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_always initial_suspend() const noexcept { return {}; }
        std::suspend_never final_suspend() const noexcept { return {}; }
        void return_void() const noexcept {}
        void unhandled_exception() const noexcept { std::terminate(); }
    };
    std::coroutine_handle<promise_type> coroutine;
};

// Ends the task for its awaiters if the root frame goes before it could
// finish (even unstarted: a frame holds its parameters from the start).
template <class T>
class RootState {
public:
    explicit RootState(std::shared_ptr<TaskState<T>> state) noexcept : state_(std::move(state)) {}
    RootState(RootState&& other) noexcept = default;
    ~RootState() {
        if (state_) state_->abandon();
    }
    TaskState<T>* operator->() const noexcept { return state_.get(); }

private:
    std::shared_ptr<TaskState<T>> state_;
};

// The outermost frame of a spawned task: keeps `make` (and so whatever it
// captured) alive, awaits the task it makes and records the outcome.
template <class T, class F>
RootTask runRoot(RootState<T> state, F make) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::invoke(make);
            state->setValue();
        } else {
            state->setValue(co_await std::invoke(make));
        }
    } catch (...) {
        state->setError(std::current_exception());
    }
}

}  // namespace detail

template <class T>
class TaskHandle {
public:
    using value_type = T;

    // Asks the task to stop; any thread.
    void cancel() const noexcept { state_->context()->cancel(); }
    bool isCancelled() const noexcept { return state_->context()->cancelled(); }
    bool done() const { return state_->finished(); }

    // The outcome of an ended task (its exception rethrown); std::logic_error
    // while it runs. For code outside tasks; tasks co_await the handle.
    T get() const { return state_->result(); }

    // Waits for the task's end and gives its outcome. Cancelling the awaiting
    // task does not cancel this one (see awaitCancelling).
    detail::HandleAwaiter<T> operator co_await() const noexcept { return detail::HandleAwaiter<T>(state_); }

    friend bool operator==(const TaskHandle&, const TaskHandle&) = default;

private:
    template <class U, class F>
    friend TaskHandle<U> detail::spawnWith(MainExecutor&, F);
    explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    // Like co_await on the handle, but cancelling the awaiting task while it
    // waits cancels `task` too (for work started on the awaiter's behalf).
    friend detail::CancellingAwaiter<T> awaitCancelling(const TaskHandle& task) {
        return detail::CancellingAwaiter<T>(task.state_);
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

template <class U, class F>
TaskHandle<U> detail::spawnWith(MainExecutor& executor, F make) {
    auto state = std::make_shared<detail::TaskState<U>>(executor);
    const auto context = state->context();
    auto root = detail::runRoot<U>(detail::RootState<U>(state), std::move(make));
    context->setRoot(root.coroutine);
    context->resumeLater(root.coroutine);
    return TaskHandle<U>(std::move(state));
}

// Makes `task` a task of its own on `executor` and posts its start.
template <class T>
TaskHandle<T> spawn(MainExecutor& executor, Task<T> task) {
    return detail::spawnWith<T>(executor, [task = std::move(task)]() mutable { return std::move(task); });
}

// Spawns the task that `function()` returns, keeping `function` (and what it
// captured) alive until the task ends: lambdas with captures are safe here.
template <class F>
    requires std::invocable<F&> && isTask<std::invoke_result_t<F&>>
auto spawn(MainExecutor& executor, F function) {
    using T = typename std::invoke_result_t<F&>::value_type;
    return detail::spawnWith<T>(executor, std::move(function));
}

}  // namespace bc
