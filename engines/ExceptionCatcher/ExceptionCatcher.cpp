/*
 * Turns one exception type into a false result with a message; other exceptions pass through to
 * the caller as they are.
 */
#include "engines/ExceptionCatcher/ExceptionCatcher.h"

#include "engines/ExceptionCatcher/ModelRuntimeException.h"

namespace bc {

bool performCatchingException(const std::function<void()>& work, std::string* message) {
    try {
        work();
        return true;
    } catch (const ModelRuntimeException& exception) {
        if (message != nullptr) *message = exception.name() + ": " + exception.reason().value_or("");
        return false;
    }
}

}  // namespace bc
