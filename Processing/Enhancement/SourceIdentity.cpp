/*
 * Builds the cache key from the path's text and one stat call.
 */
#include "Processing/Enhancement/SourceIdentity.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "platform/errors/Failure.h"

namespace bc {

std::string sourceIdentityKey(const std::filesystem::path& source) {
    // Purely textual: "a/../b" and "b" give one key, but a symbolic link keeps its own name while
    // stat reports on its target.
    const std::filesystem::path normal = std::filesystem::absolute(source).lexically_normal();
    struct stat info {};
    if (::stat(normal.c_str(), &info) != 0) throwSystemFailure("stat", normal.string(), errno);
    const double seconds = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed);
    std::string time(text, written.ptr);
    // A whole second prints without a point, so 1700000000 becomes 1700000000.0.
    if (time.find('.') == std::string::npos) time += ".0";
    return normal.string() + "|" + std::to_string(static_cast<long long>(info.st_size)) + "|" + time;
}

}  // namespace bc
