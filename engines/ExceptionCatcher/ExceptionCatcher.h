#pragma once
// Runs work that may raise a ModelRuntimeException and reports it as a false
// result with the message "<name>: <reason>" (an absent reason gives
// "<name>: "). Other exceptions are not caught. Stateless; any thread.

#include <functional>
#include <string>

namespace bc {

// True when `work` returned normally (`message` untouched); false when it
// raised a ModelRuntimeException, storing the message when `message` is not null.
bool performCatchingException(const std::function<void()>& work, std::string* message);

}  // namespace bc
