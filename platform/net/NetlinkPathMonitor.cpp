/*
 * Turns the kernel's link and route messages into calls of one callback that says whether the
 * network is usable. start() subscribes, reads the current state with dump() and reports it, then
 * hands the socket to a thread that runs follow() until stop() writes to the eventfd. The route
 * tables and the last answer have no lock: the starting thread uses them before the watching
 * thread exists, and afterwards only that thread does, until it is joined.
 */
#include "platform/net/NetlinkPathMonitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

namespace bc::net {

namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;

}  // namespace

NetlinkPathMonitor::~NetlinkPathMonitor() { stop(); }

void NetlinkPathMonitor::start(std::function<void(bool usable)> changed) {
    stop();
    changed_ = std::move(changed);
    // Neither 0 nor 1, so the first report() always reaches the callback.
    last_ = -1;
    routes_.clear();
    socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (socket_ >= 0) {
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        // Joining the groups comes before the dump, so a change made while the dump runs is queued
        // on this socket and not missed.
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(socket_);
            socket_ = -1;
        }
    }
    if (socket_ < 0 || !dump()) {
        if (socket_ >= 0) ::close(socket_);
        socket_ = -1;
        changed_(true);
        return;
    }
    report();
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { watch(); });
}

void NetlinkPathMonitor::stop() {
    // The thread must be joined before the descriptors are closed, since it polls both. The
    // callback must therefore not call stop(): a thread cannot join itself.
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    if (socket_ >= 0) ::close(socket_);
    wake_ = socket_ = -1;
}

// One dump of the links, then one of the routes, each read to its end;
// events arriving meanwhile are applied as they come.
bool NetlinkPathMonitor::dump() {
    routes_.clear();
    for (const int type : {RTM_GETLINK, RTM_GETROUTE}) {
        struct {
            nlmsghdr header;
            rtgenmsg body;
        } request{};
        // The size includes the struct's padding: a 16-byte header and a 1-byte body make 20
        // bytes.
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = static_cast<std::uint16_t>(type);
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = ++sequence_;
        request.body.rtgen_family = AF_UNSPEC;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(socket_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            return false;
        std::vector<std::uint8_t> buffer(kBufferBytes);
        for (;;) {
            const ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), 0);
            if (got < 0) {
                if (errno == EINTR) continue;
                // Part of the answer was lost, so both dumps start over from empty tables.
                if (errno == ENOBUFS) return dump();
                return false;
            }
            if (got == 0) return false;
            if (routes_.apply(std::span(buffer.data(), static_cast<std::size_t>(got)))) break;
        }
    }
    return true;
}

void NetlinkPathMonitor::report() {
    const int now = routes_.satisfied() ? 1 : 0;
    if (now == last_) return;
    last_ = now;
    changed_(now == 1);
}

void NetlinkPathMonitor::watch() {
    if (!follow()) {
        // Blind from here on: say usable rather than park a waiter for ever.
        last_ = 1;
        changed_(true);
    }
}

// Follows the events; false when netlink fails, true when told to stop.
bool NetlinkPathMonitor::follow() {
    std::vector<std::uint8_t> buffer(kBufferBytes);
    for (;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Checked before the socket, so a steady stream of events cannot delay a stop.
        if (fds[1].revents != 0) return true;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // A socket error is how the kernel says the queue overflowed.
            int error = 0;
            // Reading SO_ERROR also clears it; otherwise the next call on the socket would fail
            // with the same error.
            socklen_t size = sizeof error;
            ::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != ENOBUFS || !dump()) return false;
            report();
            continue;
        }
        // Without MSG_DONTWAIT, a wakeup with nothing to read would block here, where the eventfd
        // is not watched.
        const ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno != ENOBUFS || !dump()) return false;
            report();
            continue;
        }
        routes_.apply(std::span(buffer.data(), static_cast<std::size_t>(got)));
        report();
    }
}

}  // namespace bc::net
