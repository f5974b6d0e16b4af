#pragma once
// The system log: the journal (subsystem and category as fields), stderr
// when no journal runs. Messages must never contain secrets (keys, tokens).

#include <string_view>

namespace bc {

enum class LogLevel { debug, info, notice /* the default */, error, fault };

void log(LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message);

}  // namespace bc
