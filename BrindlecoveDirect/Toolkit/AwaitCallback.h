#pragma once
// Awaiting an answer that arrives through a callback on the main thread (a
// window-modal panel or alert opened with open()):
//
//   auto files = co_await awaitCallback<std::vector<Path>>([&](auto answer) {
//       ui::showOpenPanel(window, options, std::move(answer));
//   });
//
// `start` runs when the task suspends and must make sure `answer` is called
// exactly once (the panels guarantee it); the task then goes on through its
// executor, never from inside the callback.

#include "platform/concurrency/Task.h"

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace bc::ui {

template <class T>
class CallbackAwaiter {
public:
    explicit CallbackAwaiter(std::function<void(std::function<void(T)>)> start) : start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> coroutine) {
        auto state = state_;
        state->context = detail::requireTaskContext();
        state->coroutine = coroutine;
        start_([state](T value) {
            if (state->answered) return;
            state->answered = true;
            state->value.emplace(std::move(value));
            state->context->resumeLater(state->coroutine);
        });
    }
    T await_resume() { return std::move(*state_->value); }

private:
    struct State {
        std::shared_ptr<detail::TaskContext> context;
        std::coroutine_handle<> coroutine;
        std::optional<T> value;
        bool answered = false;
    };
    std::function<void(std::function<void(T)>)> start_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class T>
CallbackAwaiter<T> awaitCallback(std::function<void(std::function<void(T)>)> start) {
    return CallbackAwaiter<T>(std::move(start));
}

}  // namespace bc::ui
