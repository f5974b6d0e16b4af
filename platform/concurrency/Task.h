#pragma once
// Lazily started coroutine tasks for the interface thread's multi-step work.
//
//   Task<int> measure(Path path) {
//       auto sums = co_await runBlocking(pool, [path](const CancellationCheck& check) { ... });
//       co_await yieldOnce();
//       co_return total(sums);
//   }
//
// A Task<T> does nothing until it is awaited by another task (it then runs as
// part of that task, sharing its executor and its cancellation) or handed to
// spawn() (TaskHandle.h), which makes it a task of its own on an executor.
// Its result or exception goes to whoever awaits it. Task code runs on the
// executor's thread and must not block there: blocking calls go through
// runBlocking (RunBlocking.h), waits through sleepFor (Sleep.h) or by
// awaiting another task's handle (TaskHandle.h).
//
// Coroutine parameters are copied into the frame, but what a reference or a
// lambda capture points to is not: pass values, or spawn a callable (spawn
// keeps the callable alive while its task runs).

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/StopToken.h"

#include <concepts>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace bc {

template <class T>
class Task;

namespace detail {

template <class T>
struct TaskPromise;

// What all coroutines of one spawned task share: the executor they run on and
// the task's stop flag.
class TaskContext : public std::enable_shared_from_this<TaskContext> {
public:
    explicit TaskContext(MainExecutor& executor) : executor_(executor) {}
    TaskContext(const TaskContext&) = delete;
    TaskContext& operator=(const TaskContext&) = delete;

    StopToken token() const noexcept { return stop_.get_token(); }
    void cancel() noexcept { stop_.request_stop(); }
    bool cancelled() const noexcept { return stop_.stop_requested(); }

    void setRoot(std::coroutine_handle<> root) noexcept { root_ = root; }
    // Posts a job that resumes `coroutine` with this context current. If the
    // executor destroys the job unrun, the task's frames are destroyed.
    void resumeLater(std::coroutine_handle<> coroutine);
    void destroyRoot() noexcept;

private:
    MainExecutor& executor_;
    StopSource stop_;
    std::coroutine_handle<> root_;
};

// The context of the task whose code runs on this thread now, or null.
TaskContext* currentTaskContext() noexcept;
// The same, for awaitables that must keep it; throws std::logic_error
// outside a task.
std::shared_ptr<TaskContext> requireTaskContext();

struct PromiseBase {
    std::coroutine_handle<> continuation;
    std::exception_ptr error;
    // Set while the awaiter's await_suspend runs the task, so that a task
    // finishing there returns to it instead of resuming the awaiter from
    // deeper in the stack: long loops of quick awaits need no tail calls.
    bool runningInline = false;
    bool finishedInline = false;

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <class Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) const noexcept {
            auto& promise = self.promise();
            if (promise.runningInline) {
                promise.finishedInline = true;
                return std::noop_coroutine();
            }
            return promise.continuation ? promise.continuation : std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };

    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <class Promise>
class TaskAwaiter {
public:
    explicit TaskAwaiter(std::coroutine_handle<Promise> child) noexcept : child_(child) {}
    bool await_ready() const noexcept { return !child_; }
    // Runs the task; the awaiter goes on at once when it finished meanwhile,
    // else the task resumes the awaiter when it ends.
    bool await_suspend(std::coroutine_handle<> parent) const {
        auto& promise = child_.promise();
        promise.continuation = parent;
        promise.runningInline = true;
        child_.resume();
        promise.runningInline = false;
        return !promise.finishedInline;
    }
    decltype(auto) await_resume() const {
        if (!child_) throw std::logic_error("Awaited a task that was moved away.");
        return child_.promise().take();
    }

private:
    std::coroutine_handle<Promise> child_;
};

// Owns a task's frame; what Task<T> and Task<void> share.
template <class Promise>
class TaskFrame {
public:
    TaskFrame(TaskFrame&& other) noexcept : coroutine_(std::exchange(other.coroutine_, {})) {}
    TaskFrame& operator=(TaskFrame&& other) noexcept {
        if (this != &other) {
            if (coroutine_) coroutine_.destroy();
            coroutine_ = std::exchange(other.coroutine_, {});
        }
        return *this;
    }
    ~TaskFrame() {
        if (coroutine_) coroutine_.destroy();
    }

    // Starts the task as part of the awaiting one; gives its result.
    auto operator co_await() && noexcept { return TaskAwaiter<Promise>(coroutine_); }

protected:
    explicit TaskFrame(std::coroutine_handle<Promise> coroutine) noexcept : coroutine_(coroutine) {}

private:
    std::coroutine_handle<Promise> coroutine_;
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task : public detail::TaskFrame<detail::TaskPromise<T>> {
public:
    using value_type = T;
    using promise_type = detail::TaskPromise<T>;

private:
    friend promise_type;
    explicit Task(std::coroutine_handle<promise_type> coroutine) noexcept
        : detail::TaskFrame<promise_type>(coroutine) {}
};

namespace detail {

template <class T>
struct TaskPromise : PromiseBase {
    std::optional<T> value;

    Task<T> get_return_object() noexcept {
        return Task<T>(std::coroutine_handle<TaskPromise>::from_promise(*this));
    }
    template <class U = T>
        requires std::convertible_to<U&&, T>
    void return_value(U&& result) {
        value.emplace(std::forward<U>(result));
    }
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <>
struct TaskPromise<void> : PromiseBase {
    Task<void> get_return_object() noexcept {
        return Task<void>(std::coroutine_handle<TaskPromise>::from_promise(*this));
    }
    void return_void() const noexcept {}
    void take() const {
        if (error) std::rethrow_exception(error);
    }
};

}  // namespace detail

template <class X>
inline constexpr bool isTask = false;
template <class T>
inline constexpr bool isTask<Task<T>> = true;

// Cancellation of the task running on this thread (none outside a task).
StopToken currentStopToken();
bool isCancelled();
// Throws CancellationError when the current task has been cancelled.
void checkCancellation();
// A check for long work done on behalf of the current task. Take it in the
// task's code; the check itself may then be called on any thread.
CancellationCheck currentCancellationCheck();

namespace detail {
struct YieldAwaiter {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine) const;
    void await_resume() const noexcept {}
};
}  // namespace detail

// Lets the other jobs already queued on the executor run, then goes on.
// Does not check for cancellation.
inline detail::YieldAwaiter yieldOnce() noexcept { return {}; }

}  // namespace bc
