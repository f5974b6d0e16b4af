// Fuzz entry for the netlink walker: any datagram is applied without reading
// past its end, and the answer can always be asked for.

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/net/NetlinkRoutes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bc::net::NetlinkRoutes routes;
    // Two halves as two datagrams: state carried from one to the next.
    const std::size_t half = size / 2;
    routes.apply(std::span(data, half));
    routes.apply(std::span(data + half, size - half));
    (void)routes.satisfied();
    return 0;
}
