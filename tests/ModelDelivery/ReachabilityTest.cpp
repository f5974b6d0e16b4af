// The network-path wait: its rules over a monitor the test drives, the
// netlink folding of links and routes, and the real monitor inside a user
// and network namespace of its own.

#include "ModelDelivery/Downloader/Reachability.h"

#include <gtest/gtest.h>

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "DownloadTestSupport.h"
#include "platform/net/NetlinkPathMonitor.h"
#include "platform/net/NetlinkRoutes.h"

namespace bc {
namespace {

// Three groups of checks on whether the network path lets a download go ahead. The first drives
// one Reachability object through a fixed sequence of reports and compares its answers after each
// step. The second builds netlink messages byte by byte with Datagram, feeds them to NetlinkRoutes
// and asks whether the folded links and routes give a usable default route. The last forks a child
// that enters its own namespaces, changes real interfaces with ip, and waits for the monitor's
// reports; the child's exit code carries the result back to the parent.
TEST(Reachability, WaitRulesOverAFakeMonitor) {
    struct Step {
        const char* what;
        std::function<void(Reachability&, test::FakePathMonitor::Shared&)> act;
        bool online;
        bool mustWait;
        int wakes;  // total so far
    };
    // The rows share one object and one path, so their order matters and wakes is a running total.
    // The total goes to 1 on the usable report and to 2 on stop, because stopping has to release a
    // waiter although the path is still down; that is why online stays false there while mustWait
    // turns false.
    const std::vector<Step> steps{
        {"started with the path down", [](Reachability& r, auto&) { r.start({}); }, false, true, 0},
        {"an unusable report resumes nobody", [](Reachability&, auto& p) { p.set(false); }, false, true, 0},
        {"a usable report resumes the wait", [](Reachability&, auto& p) { p.set(true); }, true, false, 1},
        {"down again", [](Reachability&, auto& p) { p.set(false); }, false, true, 1},
        {"stop releases the wait, online keeps its value", [](Reachability& r, auto&) { r.stop(); }, false, false, 2},
        {"a report after stop changes nothing", [](Reachability&, auto& p) { p.set(true); }, false, false, 2},
    };
    auto path = std::make_shared<test::FakePathMonitor::Shared>();
    path->usable = false;
    Reachability reachability(true, [&] { return std::make_unique<test::FakePathMonitor>(path); });
    int wakes = 0;
    bool first = true;
    for (const Step& step : steps) {
        if (first) {
            // The start happens once, with the callback that counts wakes; later rows act on the
            // same started object.
            reachability.start([&] { ++wakes; });
            first = false;
        } else {
            step.act(reachability, *path);
        }
        EXPECT_EQ(reachability.online(), step.online) << step.what;
        EXPECT_EQ(reachability.mustWait(), step.mustWait) << step.what;
        EXPECT_EQ(wakes, step.wakes) << step.what;
    }
    // One start and one stop over the whole sequence: the reports in between reuse the same
    // monitor, and stop is passed on to it.
    EXPECT_EQ(path->starts, 1);
    EXPECT_EQ(path->stops, 1);

    // Switched off: no monitor, never a wait.
    path->usable = false;
    // The shared path is down again here, so online() can be true only because the feature is off.
    // The start count staying at 1 shows that the factory's monitor was not started.
    Reachability off(false, [&] { return std::make_unique<test::FakePathMonitor>(path); });
    off.start([] {});
    EXPECT_TRUE(off.online());
    EXPECT_FALSE(off.mustWait());
    EXPECT_EQ(path->starts, 1);
}

// rtnetlink messages as the kernel would send them.
class Datagram {
public:
    // The builders return *this so that messages can be chained onto a temporary Datagram. The
    // finished chain is copied into its case, or its bytes are used, before the temporary ends at
    // the close of the full expression.
    Datagram& link(std::uint16_t type, int index, unsigned flags) {
        ifinfomsg info{};
        info.ifi_index = index;
        info.ifi_flags = flags;
        message(type, &info, sizeof info, {});
        return *this;
    }
    // A route names its links in one of two layouts: a plain RTA_OIF attribute holding a 32-bit
    // index, or, with multipath, one RTA_MULTIPATH attribute holding an rtnexthop per output. A
    // dstLength of 0 makes it a default route; 24 makes it a subnet route.
    Datagram& route(std::uint16_t type, std::uint8_t family, std::uint8_t dstLength, std::vector<int> outputs,
                    bool multipath = false, std::uint8_t table = RT_TABLE_MAIN) {
        rtmsg header{};
        header.rtm_family = family;
        header.rtm_dst_len = dstLength;
        header.rtm_table = table;
        header.rtm_type = RTN_UNICAST;
        std::vector<std::uint8_t> attributes;
        if (multipath) {
            std::vector<std::uint8_t> hops;
            for (const int output : outputs) {
                rtnexthop hop{};
                // The hop carries no nested attributes, so its length is just the 8-byte structure
                // and the next hop follows directly.
                hop.rtnh_len = sizeof hop;
                hop.rtnh_ifindex = output;
                append(hops, &hop, sizeof hop);
            }
            attribute(attributes, RTA_MULTIPATH, hops.data(), hops.size());
        } else {
            for (const int output : outputs) {
                const std::uint32_t value = static_cast<std::uint32_t>(output);
                attribute(attributes, RTA_OIF, &value, sizeof value);
            }
        }
        message(type, &header, sizeof header, attributes);
        return *this;
    }
    Datagram& done() {
        const int zero = 0;
        message(NLMSG_DONE, &zero, sizeof zero, {});
        return *this;
    }
    std::vector<std::uint8_t> bytes;

private:
    static void append(std::vector<std::uint8_t>& to, const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        to.insert(to.end(), p, p + size);
        // Netlink aligns headers and attributes to 4 bytes, so the buffer is filled up with zeros:
        // 5 bytes become 8, while 8 stay 8. This works on the total size of the target, which
        // therefore has to begin at an aligned offset.
        to.resize((to.size() + 3) & ~std::size_t{3}, 0);
    }
    static void attribute(std::vector<std::uint8_t>& to, std::uint16_t type, const void* data, std::size_t size) {
        rtattr header{};
        // The attribute length covers header and data but not the padding that append adds
        // afterwards. For RTA_OIF that is 4 + 4 = 8.
        header.rta_len = static_cast<std::uint16_t>(sizeof header + size);
        header.rta_type = type;
        std::vector<std::uint8_t> whole;
        whole.insert(whole.end(), reinterpret_cast<std::uint8_t*>(&header),
                     reinterpret_cast<std::uint8_t*>(&header) + sizeof header);
        whole.insert(whole.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
        append(to, whole.data(), whole.size());
    }
    void message(std::uint16_t type, const void* body, std::size_t size, const std::vector<std::uint8_t>& tail) {
        nlmsghdr header{};
        header.nlmsg_type = type;
        std::vector<std::uint8_t> payload;
        append(payload, body, size);
        payload.insert(payload.end(), tail.begin(), tail.end());
        // The body is padded before the attributes are joined on, and the length counts all of it.
        // A link message is 16 + 16 = 32 bytes; a route with one RTA_OIF is 16 + 12 + 8 = 36. A
        // reader steps to the next message by this length, so a wrong value would misplace
        // whatever follows in the datagram.
        header.nlmsg_len = static_cast<std::uint32_t>(sizeof header + payload.size());
        append(bytes, &header, sizeof header);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
    }
};

TEST(Reachability, DefaultRouteOverARunningLinkIsUsable) {
    constexpr unsigned up = IFF_UP | IFF_RUNNING;
    struct Case {
        const char* name;
        Datagram datagram;
        bool satisfied;
    };
    // Each row is a whole history in one buffer, and the result is read after the last message.
    // Later messages override earlier ones: a second RTM_NEWLINK for index 2 without IFF_RUNNING
    // makes the default route over it unusable, with no route message needed.
    const std::vector<Case> cases{
        {"nothing", Datagram{}, false},
        {"default over a running link", Datagram{}.link(RTM_NEWLINK, 2, up).route(RTM_NEWROUTE, AF_INET, 0, {2}), true},
        {"IPv6 default", Datagram{}.link(RTM_NEWLINK, 2, up).route(RTM_NEWROUTE, AF_INET6, 0, {2}), true},
        {"link up but not running", Datagram{}.link(RTM_NEWLINK, 2, IFF_UP).route(RTM_NEWROUTE, AF_INET, 0, {2}), false},
        {"loopback only",
         Datagram{}.link(RTM_NEWLINK, 1, up | IFF_LOOPBACK).route(RTM_NEWROUTE, AF_INET, 0, {1}), false},
        {"a subnet route is no default", Datagram{}.link(RTM_NEWLINK, 2, up).route(RTM_NEWROUTE, AF_INET, 24, {2}), false},
        {"default over an unknown link", Datagram{}.route(RTM_NEWROUTE, AF_INET, 0, {7}), false},
        {"route removed",
         Datagram{}.link(RTM_NEWLINK, 2, up).route(RTM_NEWROUTE, AF_INET, 0, {2}).route(RTM_DELROUTE, AF_INET, 0, {2}),
         false},
        {"link removed",
         Datagram{}.link(RTM_NEWLINK, 2, up).route(RTM_NEWROUTE, AF_INET, 0, {2}).link(RTM_DELLINK, 2, 0), false},
        {"link goes down", Datagram{}.link(RTM_NEWLINK, 2, up).route(RTM_NEWROUTE, AF_INET, 0, {2}).link(RTM_NEWLINK, 2, IFF_UP),
         false},
        {"multipath with one running hop",
         Datagram{}.link(RTM_NEWLINK, 2, IFF_UP).link(RTM_NEWLINK, 3, up).route(RTM_NEWROUTE, AF_INET, 0, {2, 3}, true),
         true},
        {"the local table does not count",
         Datagram{}.link(RTM_NEWLINK, 2, up).route(RTM_NEWROUTE, AF_INET, 0, {2}, false, RT_TABLE_LOCAL), false},
    };
    for (const Case& c : cases) {
        // A fresh object for each row, since links and routes would otherwise carry over into the
        // next one.
        net::NetlinkRoutes routes;
        routes.apply(c.datagram.bytes);
        EXPECT_EQ(routes.satisfied(), c.satisfied) << c.name;
    }
    net::NetlinkRoutes routes;
    // The return value of apply tells whether the end of a dump, NLMSG_DONE, was in the buffer; a
    // plain change message gives false.
    EXPECT_TRUE(routes.apply(Datagram{}.link(RTM_NEWLINK, 2, up).done().bytes));
    EXPECT_FALSE(routes.apply(Datagram{}.link(RTM_NEWLINK, 3, up).bytes));
    // Truncated anywhere: no crash, no read past the end.
    const auto whole = Datagram{}.link(RTM_NEWLINK, 2, up).route(RTM_NEWROUTE, AF_INET, 0, {2, 3}, true).bytes;
    // The buffer is 80 bytes: a 32-byte link message and a 48-byte route with two hops. The cuts
    // of 0 to 79 bytes thus end inside headers, bodies, attributes and hops. Each cut is copied to
    // a vector of its own, so that its end is the real end of the data, not a point inside a
    // longer buffer.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        net::NetlinkRoutes partial;
        partial.apply(cut);
    }
}

// iproute2's ip lives in sbin, which a test's PATH may lack.
bool run(const char* command) {
    return std::system((std::string("PATH=/usr/sbin:/sbin:$PATH; ") + command).c_str()) == 0;
}

// Runs in a child that owns a fresh user and network namespace; exit code
// 0 = passed, 77 = the namespace or a veth pair could not be had, else the
// failed step.
int namespaceSmoke() {
    // Both ids are read before unshare, because in the new user namespace they read as the
    // overflow id until the maps are written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return 77;
    // An unprivileged process may write gid_map only after setgroups is denied, so this line comes
    // first. Each temporary stream is closed at the end of its statement, which keeps the order.
    // With uid 1000 the map reads "0 1000 1": root inside is the caller outside, enough to
    // configure links in this network namespace.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> reports;
    // Declared after the mutex, condition variable and vector that its callback uses, so an early
    // return destroys the monitor before them.
    net::NetlinkPathMonitor monitor;
    monitor.start([&](bool usable) {
        std::lock_guard lock(mutex);
        reports.push_back(usable);
        changed.notify_all();
    });
    // Looks at the latest report, not at the number of reports, so extra ones on the way do no
    // harm. A report that came before the call also counts, since the predicate is tested before
    // waiting. After five seconds without the wanted value it gives false.
    const auto awaitReport = [&](bool wanted) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5),
                                [&] { return !reports.empty() && reports.back() == wanted; });
    };
    if (!awaitReport(false)) return 1;  // reported at start: no default route here
    if (!run("ip link add bcv0 type veth peer name bcv1 2>/dev/null")) return 77;
    if (!run("ip link set bcv1 up && ip link set bcv0 up && ip addr add 10.91.0.2/24 dev bcv0 && "
             "ip route add default via 10.91.0.1 dev bcv0"))
        return 2;
    if (!awaitReport(true)) return 3;
    if (!run("ip link set bcv1 down")) return 4;  // the peer gone: bcv0 stops running
    if (!awaitReport(false)) return 5;
    // The default route is not added again, so the usable report must come from the link running
    // once more.
    if (!run("ip link set bcv1 up")) return 6;
    if (!awaitReport(true)) return 7;
    // Both ends stay up here, which makes the missing route the sole cause of the next report.
    if (!run("ip route del default")) return 8;
    if (!awaitReport(false)) return 9;
    monitor.stop();
    return 0;
}

TEST(Reachability, NetlinkMonitorFollowsRoutesInANamespace) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code, because a gtest failure recorded there would not
    // reach the parent. The fork also leaves it with a single thread, which unshare requires for a
    // new user namespace. _exit skips the exit handlers and buffered output inherited from the
    // parent.
    if (child == 0) ::_exit(namespaceSmoke());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so it fails here before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user and network namespace with a veth pair here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed at step " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace bc
