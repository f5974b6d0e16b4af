/*
 * Probes the display by opening and closing a socket to the server that the environment names.
 * displayReachable first lets platforms through that need no probe, then tries Wayland and after
 * it X11; both build a socket path and hand it to connects. Unset and empty variables count alike,
 * as environment turns both into an empty string.
 */
#include "BrindlecoveDirect/App/DisplayCheck.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace bc::app {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

bool connects(const std::string& socketPath, bool abstractName) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name starts after a zero byte, which the cleared address already holds at index
    // 0.
    const std::size_t offset = abstractName ? 1 : 0;
    if (socketPath.empty() || socketPath.size() + offset >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + offset, socketPath.data(), socketPath.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The length counts the exact bytes because an abstract name has no terminator: the 17
    // characters of /tmp/.X11-unix/X0 give 20 on Linux (2 for the family, 1 for the zero byte, 17
    // for the name).
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + socketPath.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(fd);
    return ok;
}

bool waylandReachable() {
    const std::string display = environment("WAYLAND_DISPLAY");
    if (display.empty()) return false;
    if (display.front() == '/') return connects(display, false);
    const std::string runtime = environment("XDG_RUNTIME_DIR");
    return !runtime.empty() && connects(runtime + "/" + display, false);
}

// ":N" or ":N.S" on this machine: the server's local socket. A remote
// display ("host:N", forwarded over TCP) is left for Qt to try.
bool x11Reachable() {
    const std::string display = environment("DISPLAY");
    if (display.empty()) return false;
    const auto colon = display.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix" && host.rfind("/", 0) != 0) return true;
    std::string number = display.substr(colon + 1);
    // ":1.0" leaves "1.0" after the colon and "1" here, so the socket is /tmp/.X11-unix/X1.
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string socket = "/tmp/.X11-unix/X" + number;
    return connects(socket, false) || connects(socket, true);
}

}  // namespace

bool displayReachable() {
    const std::string platform = environment("QT_QPA_PLATFORM");
    // The first entry of a fallback list decides: "wayland;xcb" gives "wayland" and is probed,
    // while "offscreen" passes without a probe.
    const std::string_view first = std::string_view(platform).substr(0, platform.find_first_of(";:"));
    if (!first.empty() && first != "xcb" && first != "wayland" && first.rfind("wayland-", 0) != 0) return true;
    return waylandReachable() || x11Reachable();
}

std::string noDisplaySentence() {
    return "Brindlecove needs a desktop session, but no display could be reached (DISPLAY or WAYLAND_DISPLAY).";
}

}  // namespace bc::app
