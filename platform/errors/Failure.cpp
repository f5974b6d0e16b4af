/*
 * Builds the sentence for a failed system call and recovers the sentence from a caught exception.
 */
#include "platform/errors/Failure.h"

#include <cstring>

namespace bc {

void throwSystemFailure(const std::string& operation, const std::string& path, int code) {
    std::string text = operation;
    // An empty path is left out with its space, giving "<operation>: <strerror>".
    if (!path.empty()) text += " " + path;
    text += ": ";
    text += std::strerror(code);
    throw SystemFailure(text, code);
}

std::string describeFailure(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the type behind the pointer is found; the pointer must not be null.
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

}  // namespace bc
