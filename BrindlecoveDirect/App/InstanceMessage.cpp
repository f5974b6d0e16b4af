/*
 * Packs file paths into one message and reads it back from a buffer that may still be filling. The
 * parser keeps no state between calls, so it needs all bytes received so far each time, until the
 * state is no longer incomplete.
 */
#include "BrindlecoveDirect/App/InstanceMessage.h"

namespace bc::app {

std::string encodeInstanceMessage(const std::vector<std::filesystem::path>& paths) {
    std::string message(kInstanceMessageHeader);
    for (const auto& path : paths) {
        message += path.native();
        message += '\0';
    }
    message += '\0';
    return message;
}

InstanceMessage parseInstanceMessage(std::string_view received) {
    using State = InstanceMessage::State;
    InstanceMessage result;
    if (received.size() > kMaxInstanceMessageBytes) return {State::garbage, {}};
    const std::string_view header = kInstanceMessageHeader;
    if (received.size() < header.size()) {
        // A short buffer stays incomplete only while it is a prefix of the header; a wrong first
        // byte is garbage at once.
        if (header.substr(0, received.size()) != received) result.state = State::garbage;
        return result;
    }
    if (received.substr(0, header.size()) != header) return {State::garbage, {}};
    std::size_t at = header.size();
    for (;;) {
        const std::size_t end = received.find('\0', at);
        if (end == std::string_view::npos) {
            // A path still arriving may not already be too long.
            if (received.size() - at > kMaxInstancePathBytes) return {State::garbage, {}};
            // Paths parsed so far are dropped, so an incomplete result never carries a partial
            // list.
            result.paths.clear();
            return result;
        }
        const std::string_view path = received.substr(at, end - at);
        if (path.empty()) {
            // After the header's 19 bytes, "/a" NUL NUL has its empty path at 22, so the size must
            // be 23.
            if (end + 1 != received.size()) return {State::garbage, {}};
            result.state = State::complete;
            return result;
        }
        if (path.size() > kMaxInstancePathBytes || path.front() != '/' || result.paths.size() >= kMaxInstancePaths)
            return {State::garbage, {}};
        result.paths.emplace_back(std::string(path));
        at = end + 1;
    }
}

}  // namespace bc::app
