/*
 * Wraps stop tokens as cancellation checks and gets them back by asking a check which callable
 * type it holds.
 */
#include "platform/concurrency/StopToken.h"

namespace bc {

void throwIfStopped(const StopToken& token) {
    if (token.stop_requested()) throw CancellationError();
}

CancellationCheck checkFor(const StopToken& token) { return StopTokenCheck{token}; }

std::optional<StopToken> stopTokenOf(const CancellationCheck& check) {
    if (const auto* tokenCheck = check.target<StopTokenCheck>()) return tokenCheck->token;
    return std::nullopt;
}

// Recognises just an empty check and neverCancelled itself; another callable that happens to
// return false counts as cancellable.
bool isNeverCancelled(const CancellationCheck& check) {
    if (!check) return true;
    const auto* function = check.target<void (*)()>();
    return function != nullptr && *function == &neverCancelled;
}

}  // namespace bc
