#pragma once
// co_await awaitCallback<T>(start): calls start(done) and suspends the task
// until done(value) is called, on any thread, once; the task then goes on, on
// its own executor, with the value. Later calls of done are ignored. For
// operations that report through a completion handler (a picture seek, a
// preroll); such an operation must call done also when it is cancelled.

#include "platform/concurrency/Task.h"

#include <coroutine>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace bc::playback {

namespace detail {

template <class T>
class CallbackAwaiter {
    struct Shared {
        std::mutex mutex;
        std::optional<T> value;
        std::shared_ptr<bc::detail::TaskContext> context;
        std::coroutine_handle<> coroutine;
    };

public:
    explicit CallbackAwaiter(std::function<void(std::function<void(T)>)> start)
        : start_(std::move(start)), shared_(std::make_shared<Shared>()) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> coroutine) {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->context = bc::detail::requireTaskContext();
            shared_->coroutine = coroutine;
        }
        start_([shared = shared_](T value) {
            std::lock_guard lock(shared->mutex);
            if (shared->value || !shared->coroutine) return;
            shared->value.emplace(std::move(value));
            shared->context->resumeLater(std::exchange(shared->coroutine, {}));
        });
    }

    T await_resume() {
        std::lock_guard lock(shared_->mutex);
        return std::move(*shared_->value);
    }

private:
    std::function<void(std::function<void(T)>)> start_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace detail

template <class T>
detail::CallbackAwaiter<T> awaitCallback(std::function<void(std::function<void(T)>)> start) {
    return detail::CallbackAwaiter<T>(std::move(start));
}

}  // namespace bc::playback
