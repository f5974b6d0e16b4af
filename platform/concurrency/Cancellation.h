#pragma once
// The one cancellation type of the program, the shapes of the checks and
// progress callbacks that long work takes as its trailing arguments, and the
// stop tokens that such checks are usually made from.

#include <exception>
#include <functional>
#include <optional>
#include <stop_token>

namespace bc {

class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

// Called repeatedly by long work; throws (normally CancellationError) to stop it.
using CancellationCheck = std::function<void()>;

// Receives the fraction done, 0...1. Runs on the worker; may only post elsewhere.
using ProgressCallback = std::function<void(double)>;

inline void neverCancelled() {}

// Stop tokens: the thread-safe "please stop" flag shared between the code that
// cancels work and the work itself.
using StopSource = std::stop_source;
using StopToken = std::stop_token;
template <class Callback>
using StopCallback = std::stop_callback<Callback>;

// Throws CancellationError once a stop has been requested.
inline void throwIfStopped(const StopToken& token) {
    if (token.stop_requested()) throw CancellationError();
}

// The callable behind checkFor(). Kept a named type so that waits which can be
// woken (ActorLock, for one) recognise it and react at once instead of polling.
struct StopTokenCheck {
    StopToken token;
    void operator()() const { throwIfStopped(token); }
};

// A check that throws CancellationError once `token` is stopped.
inline CancellationCheck checkFor(const StopToken& token) { return StopTokenCheck{token}; }

// The token behind a check made by checkFor(), if it is one.
inline std::optional<StopToken> stopTokenOf(const CancellationCheck& check) {
    if (const auto* tokenCheck = check.target<StopTokenCheck>()) return tokenCheck->token;
    return std::nullopt;
}

// True when `check` is bc::neverCancelled (or empty), so waits need not poll it.
inline bool isNeverCancelled(const CancellationCheck& check) {
    if (!check) return true;
    const auto* function = check.target<void (*)()>();
    return function != nullptr && *function == &neverCancelled;
}

}  // namespace bc
