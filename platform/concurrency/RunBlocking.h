#pragma once
// co_await runBlocking(pool, fn): runs blocking work on a worker pool and goes
// on, on the task's own executor, with its result or exception.
//
// fn may take a `const CancellationCheck&` or a `StopToken`, which follow the
// awaiting task's cancellation, or nothing. The task waits for fn to return
// even when cancelled, so fn may use what the task's frame holds; fn always
// runs (a cancelled task's clean-up can still use the pool) and decides itself
// whether to stop.

#include "platform/concurrency/StopToken.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/WorkerPool.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace bc {

namespace detail {

template <class F>
decltype(auto) invokeBlocking(F& work, const StopToken& token) {
    if constexpr (std::is_invocable_v<F&, const CancellationCheck&>) {
        return work(checkFor(token));
    } else if constexpr (std::is_invocable_v<F&, StopToken>) {
        return work(token);
    } else {
        return work();
    }
}

template <class F>
class BlockingAwaiter {
    using Result = std::remove_cvref_t<decltype(invokeBlocking(std::declval<F&>(), std::declval<const StopToken&>()))>;
    using Stored = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;

public:
    BlockingAwaiter(WorkerPool& pool, F work) : pool_(pool), work_(std::move(work)) {}
    BlockingAwaiter(const BlockingAwaiter&) = delete;
    BlockingAwaiter& operator=(const BlockingAwaiter&) = delete;

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> coroutine) {
        auto context = requireTaskContext();
        pool_.post([this, context = std::move(context), coroutine] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    invokeBlocking(work_, context->token());
                    result_.emplace();
                } else {
                    result_.emplace(invokeBlocking(work_, context->token()));
                }
            } catch (...) {
                error_ = std::current_exception();
            }
            // Last touch of this awaiter: from here the task may go on.
            context->resumeLater(coroutine);
        });
    }

    Result await_resume() {
        if (error_) std::rethrow_exception(error_);
        if constexpr (!std::is_void_v<Result>) return std::move(*result_);
    }

private:
    WorkerPool& pool_;
    F work_;
    std::optional<Stored> result_;
    std::exception_ptr error_;
};

}  // namespace detail

template <class F>
detail::BlockingAwaiter<std::decay_t<F>> runBlocking(WorkerPool& pool, F&& work) {
    return {pool, std::forward<F>(work)};
}

// On the process-wide pool.
template <class F>
detail::BlockingAwaiter<std::decay_t<F>> runBlocking(F&& work) {
    return {WorkerPool::shared(), std::forward<F>(work)};
}

}  // namespace bc
