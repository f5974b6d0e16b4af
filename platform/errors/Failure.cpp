#include "platform/errors/Failure.h"

#include <cstring>

namespace bc {

void throwSystemFailure(const std::string& operation, const std::string& path, int code) {
    std::string text = operation;
    if (!path.empty()) text += " " + path;
    text += ": ";
    text += std::strerror(code);
    throw SystemFailure(text, code);
}

}  // namespace bc
