#pragma once
// What rtnetlink says about links and default routes, folded into the one
// answer the download needs: is there a default route over a link that is
// up, running and not the loopback?

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <tuple>

namespace bc::net {

class NetlinkRoutes {
public:
    // Applies every link and route message in one datagram (a dump part or
    // events); ignores others and anything malformed, never reads past the
    // buffer. Gives true when the datagram ended a dump (NLMSG_DONE).
    bool apply(std::span<const std::uint8_t> datagram);
    void clear();
    bool satisfied() const;

    std::size_t linkCount() const { return links_.size(); }
    std::size_t defaultRouteCount() const { return defaults_.size(); }

private:
    void link(bool added, const std::uint8_t* message, std::size_t length);
    void route(bool added, const std::uint8_t* message, std::size_t length);

    std::map<int, unsigned> links_;  // index -> IFF_* flags
    // family, table, priority, output link
    std::set<std::tuple<int, std::uint32_t, std::uint32_t, int>> defaults_;
};

}  // namespace bc::net
