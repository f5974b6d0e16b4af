/*
 * Parses raw netlink datagrams into two tables, link flags by index and default routes, and
 * answers from both whether one of those routes has a working link. apply() walks the messages and
 * passes each to link() or route(), which add or remove entries; satisfied() joins the tables only
 * when asked. A route may therefore arrive before its link, or outlive it, without upsetting the
 * tables.
 */
#include "platform/net/NetlinkRoutes.h"

#include <sys/socket.h>

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

namespace bc::net {

namespace {

// Netlink pads messages and attributes to 4 bytes, but their length fields leave the padding out:
// 17 becomes 20, 16 stays 16.
constexpr std::size_t align4(std::size_t length) { return (length + 3) & ~std::size_t{3}; }

template <class T>
bool readAt(const std::uint8_t* base, std::size_t length, std::size_t offset, T& out) {
    // The first test keeps the subtraction from wrapping below zero. Copying with memcpy avoids a
    // misaligned read from the byte buffer.
    if (offset > length || length - offset < sizeof(T)) return false;
    std::memcpy(&out, base + offset, sizeof(T));
    return true;
}

// Calls `visit(type, payload, payloadLength)` for each attribute in
// [offset, length) of `base`.
template <class Visit>
void attributes(const std::uint8_t* base, std::size_t length, std::size_t offset, Visit visit) {
    while (offset < length) {
        rtattr attribute;
        if (!readAt(base, length, offset, attribute)) return;
        // A length below the header size must end the walk: with 0 the offset would never advance.
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length - offset) return;
        visit(attribute.rta_type, base + offset + sizeof(rtattr), attribute.rta_len - sizeof(rtattr));
        offset += align4(attribute.rta_len);
    }
}

// Reads in host byte order, as rtnetlink writes these values. A payload under four bytes gives 0.
std::uint32_t u32(const std::uint8_t* payload, std::size_t length) {
    std::uint32_t value = 0;
    if (length >= sizeof value) std::memcpy(&value, payload, sizeof value);
    return value;
}

}  // namespace

bool NetlinkRoutes::apply(std::span<const std::uint8_t> datagram) {
    const std::uint8_t* base = datagram.data();
    const std::size_t length = datagram.size();
    std::size_t offset = 0;
    bool done = false;
    while (offset < length) {
        nlmsghdr header;
        if (!readAt(base, length, offset, header)) break;
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - offset) break;
        const std::uint8_t* message = base + offset + sizeof(nlmsghdr);
        const std::size_t messageLength = header.nlmsg_len - sizeof(nlmsghdr);
        switch (header.nlmsg_type) {
        // Leaves only the switch, so messages after the end marker in the same datagram are still
        // applied.
        case NLMSG_DONE: done = true; break;
        case RTM_NEWLINK: link(true, message, messageLength); break;
        case RTM_DELLINK: link(false, message, messageLength); break;
        case RTM_NEWROUTE: route(true, message, messageLength); break;
        case RTM_DELROUTE: route(false, message, messageLength); break;
        default: break;
        }
        offset += align4(header.nlmsg_len);
    }
    return done;
}

void NetlinkRoutes::clear() {
    links_.clear();
    defaults_.clear();
}

void NetlinkRoutes::link(bool added, const std::uint8_t* message, std::size_t length) {
    ifinfomsg info;
    if (!readAt(message, length, 0, info)) return;
    // A repeated announcement replaces the flags, which is how a link going up or down gets into
    // the table.
    if (added) links_[info.ifi_index] = info.ifi_flags;
    else links_.erase(info.ifi_index);
}

void NetlinkRoutes::route(bool added, const std::uint8_t* message, std::size_t length) {
    rtmsg header;
    if (!readAt(message, length, 0, header)) return;
    // A prefix length of 0 marks a default route. Asking for unicast leaves out unreachable and
    // blackhole defaults, which carry no traffic.
    if (header.rtm_dst_len != 0 || header.rtm_type != RTN_UNICAST) return;
    if (header.rtm_family != AF_INET && header.rtm_family != AF_INET6) return;
    // The header field has only 8 bits. A table such as 1000 does not fit, so RTA_TABLE replaces
    // this value when present.
    std::uint32_t table = header.rtm_table;
    std::uint32_t priority = 0;
    std::vector<int> outputs;
    attributes(message, length, align4(sizeof(rtmsg)), [&](unsigned type, const std::uint8_t* payload, std::size_t size) {
        switch (type) {
        case RTA_TABLE: table = u32(payload, size); break;
        case RTA_PRIORITY: priority = u32(payload, size); break;
        case RTA_OIF: outputs.push_back(static_cast<int>(u32(payload, size))); break;
        // A multipath route lists its next hops here instead of in one RTA_OIF. Each hop becomes
        // an entry of its own, so one working link among them is enough.
        case RTA_MULTIPATH: {
            std::size_t at = 0;
            while (at < size) {
                rtnexthop hop;
                if (!readAt(payload, size, at, hop)) break;
                if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > size - at) break;
                outputs.push_back(hop.rtnh_ifindex);
                at += align4(hop.rtnh_len);
            }
            break;
        }
        default: break;
        }
    });
    // Must wait until the attributes are read, since RTA_TABLE may have changed the table.
    if (table == RT_TABLE_LOCAL) return;
    for (const int output : outputs) {
        // Removal needs the same four values as insertion. Two defaults over one link with
        // priorities 100 and 600 are separate entries, and deleting one leaves the other.
        const auto key = std::tuple{static_cast<int>(header.rtm_family), table, priority, output};
        if (added) defaults_.insert(key);
        else defaults_.erase(key);
    }
}

bool NetlinkRoutes::satisfied() const {
    for (const auto& [family, table, priority, output] : defaults_) {
        const auto found = links_.find(output);
        // A route whose link is unknown does not count, but stays stored in case the link is
        // announced later.
        if (found == links_.end()) continue;
        const unsigned flags = found->second;
        if ((flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK)) return true;
    }
    return false;
}

}  // namespace bc::net
