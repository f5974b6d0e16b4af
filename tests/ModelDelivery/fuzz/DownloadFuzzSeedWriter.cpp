// Writes the download fuzz seeds of one kind into a folder:
// "record" resume records, "response" headed answers, "netlink" datagrams.

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Binary mode keeps the "\r\n" line ends and the zero bytes of the seeds exactly as built. A file
// of the same name is replaced, so the tool can be run again into the same folder.
void write(const std::filesystem::path& folder, const std::string& name, const std::string& bytes) {
    std::ofstream(folder / name, std::ios::binary) << bytes;
}

// Lays the three values out in host byte order at offsets 0, 8 and 16, the 24-byte head that
// ResponseFuzz.cpp copies into its own array of three before it reads header lines.
std::string numbers(std::uint64_t first, std::uint64_t length, std::uint64_t file) {
    std::string out(24, '\0');
    std::memcpy(out.data(), &first, 8);
    std::memcpy(out.data() + 8, &length, 8);
    std::memcpy(out.data() + 16, &file, 8);
    return out;
}

template <class T>
void append(std::string& to, const T& value) {
    // Copies the raw object bytes, so T has to be a plain struct or integer without pointers.
    to.append(reinterpret_cast<const char*>(&value), sizeof value);
    // Netlink parts start on 4-byte boundaries, so the string is filled with zeros to the next
    // multiple of 4: 13 bytes grow to 16, while 16 stay 16.
    to.resize((to.size() + 3) & ~std::size_t{3}, '\0');
}

std::string linkMessage(int index, unsigned flags) {
    ifinfomsg info{};
    info.ifi_index = index;
    info.ifi_flags = flags;
    nlmsghdr header{};
    header.nlmsg_type = RTM_NEWLINK;
    // The length counts the header itself: 16 + 16 = 32 bytes.
    header.nlmsg_len = sizeof header + sizeof info;
    std::string out;
    append(out, header);
    append(out, info);
    return out;
}

// Builds an IPv4 route whose destination length stays 0 and which has no destination attribute,
// which rtnetlink reads as a default route, leaving through interface `output`.
std::string routeMessage(int output) {
    rtmsg route{};
    route.rtm_family = AF_INET;
    route.rtm_table = RT_TABLE_MAIN;
    route.rtm_type = RTN_UNICAST;
    rtattr attribute{};
    attribute.rta_type = RTA_OIF;
    // An attribute's length includes its own 4-byte header, so this is 4 + 4 = 8.
    attribute.rta_len = sizeof attribute + sizeof(std::uint32_t);
    const auto value = static_cast<std::uint32_t>(output);
    nlmsghdr header{};
    header.nlmsg_type = RTM_NEWROUTE;
    // 16 for the header, 12 for the route and 8 for the attribute give 36, the exact size of the
    // string built below.
    header.nlmsg_len = sizeof header + sizeof route + attribute.rta_len;
    std::string out;
    append(out, header);
    append(out, route);
    append(out, attribute);
    append(out, value);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " record|response|netlink <folder>\n";
        return 2;
    }
    const std::string kind = argv[1];
    const std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    if (kind == "record") {
        write(folder, "full", R"({"release":"ab12","done":{"a":[0,2],"b/c.bin":[]},"verified":["d"]})");
        write(folder, "empty", R"({"release":"","done":{},"verified":[]})");
        // Well-formed JSON with a number, a fraction and a null where the full record has a
        // string, an index and a name.
        write(folder, "wrong-types", R"({"release":1,"done":{"a":[0.5]},"verified":[null]})");
        write(folder, "truncated", R"({"release":"ab12","done":{"a":[0,)");
        // The first index is 2^64 - 1, too large for a signed 64-bit integer, and the second is
        // below zero.
        write(folder, "huge-index", R"({"release":"r","done":{"a":[18446744073709551615,-1]},"verified":[]})");
    } else if (kind == "response") {
        write(folder, "exact-206", numbers(5, 5, 12) + "HTTP/1.1 206 Partial\r\nContent-Range: bytes 5-9/12\r\nContent-Length: 5\r\n\r\n");
        write(folder, "whole-200", numbers(0, 12, 12) + "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
        write(folder, "gzip", numbers(0, 5, 12) + "HTTP/1.1 206 P\r\nContent-Range: bytes 0-4/12\r\nContent-Encoding: gzip\r\n\r\n");
        write(folder, "redirect", numbers(0, 5, 12) + "HTTP/1.1 302 Found\r\nLocation: https://x/y\r\n\r\n");
        write(folder, "interim", numbers(0, 5, 12) + "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 503 Busy\r\n\r\n");
    } else if (kind == "netlink") {
        // Both messages name interface 2, so the route leaves through the link announced just
        // before it.
        write(folder, "link-and-route", linkMessage(2, IFF_UP | IFF_RUNNING) + routeMessage(2));
        write(folder, "loopback", linkMessage(1, IFF_UP | IFF_RUNNING | IFF_LOOPBACK) + routeMessage(1));
        // No link message announces interface 7 here.
        write(folder, "route-only", routeMessage(7));
    } else {
        std::cerr << "unknown kind " << kind << "\n";
        return 2;
    }
    return 0;
}
