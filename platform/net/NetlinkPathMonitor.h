#pragma once
// The path monitor of this platform: rtnetlink link and route events on a
// thread of its own. Usable = a default route over a link that is up,
// running and not the loopback. It dumps links and routes when it starts
// (and reports at once), follows the events, and dumps again when the
// kernel says events were lost (ENOBUFS). Where netlink cannot be opened
// it reports the path usable, so nobody waits for a network it cannot see.

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/net/NetlinkRoutes.h"
#include "platform/net/PathMonitor.h"

namespace bc::net {

class NetlinkPathMonitor final : public PathMonitor {
public:
    NetlinkPathMonitor() = default;
    ~NetlinkPathMonitor() override;

    void start(std::function<void(bool usable)> changed) override;
    void stop() override;

private:
    bool dump();
    void watch();
    bool follow();
    void report();

    int socket_ = -1;
    int wake_ = -1;
    std::uint32_t sequence_ = 0;
    NetlinkRoutes routes_;
    std::function<void(bool)> changed_;
    int last_ = -1;
    std::thread thread_;
};

}  // namespace bc::net
