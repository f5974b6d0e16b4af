#pragma once
// Stop tokens: the thread-safe "please stop" flag shared between the code that
// cancels work and the work itself. Long work that takes a CancellationCheck
// gets one made from a token with checkFor().

#include "platform/concurrency/Cancellation.h"

#include <optional>
#include <stop_token>

namespace bc {

using StopSource = std::stop_source;
using StopToken = std::stop_token;
template <class Callback>
using StopCallback = std::stop_callback<Callback>;

// Throws CancellationError once a stop has been requested.
void throwIfStopped(const StopToken& token);

// The callable behind checkFor(). Kept a named type so that waits which can be
// woken (ActorLock, for one) recognise it and react at once instead of polling.
struct StopTokenCheck {
    StopToken token;
    void operator()() const { throwIfStopped(token); }
};

// A check that throws CancellationError once `token` is stopped.
CancellationCheck checkFor(const StopToken& token);

// The token behind a check made by checkFor(), if it is one.
std::optional<StopToken> stopTokenOf(const CancellationCheck& check);

// True when `check` is bc::neverCancelled (or empty), so waits need not poll it.
bool isNeverCancelled(const CancellationCheck& check);

}  // namespace bc
