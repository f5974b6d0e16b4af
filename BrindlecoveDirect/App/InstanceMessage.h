#pragma once
// What a second launch sends the running window: the files it was asked to
// open, as absolute paths. Plain C++ (the parser is fuzzed).
//
//   "BRINDLECOVE OPEN 1\n" then each path followed by a NUL byte, then one
//   more NUL that ends the message.
//
// Paths may hold any byte but NUL (newlines included). Messages are capped,
// and anything else on the socket is garbage and dropped whole.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bc::app {

inline constexpr std::string_view kInstanceMessageHeader = "BRINDLECOVE OPEN 1\n";
inline constexpr std::string_view kInstanceAcknowledgement = "OK\n";
inline constexpr std::size_t kMaxInstancePathBytes = 4096;
inline constexpr std::size_t kMaxInstancePaths = 100000;
// 100,000 paths of 335 bytes; the window serves a few connections at once.
inline constexpr std::size_t kMaxInstanceMessageBytes = 32u << 20;

std::string encodeInstanceMessage(const std::vector<std::filesystem::path>& paths);

struct InstanceMessage {
    enum class State { incomplete, complete, garbage };
    State state = State::incomplete;
    std::vector<std::filesystem::path> paths;  // absolute, in the order sent
};

// Reads what arrived so far. Relative or empty paths, a wrong header, a
// path or message beyond the caps, and bytes after the end are garbage.
InstanceMessage parseInstanceMessage(std::string_view received);

}  // namespace bc::app
