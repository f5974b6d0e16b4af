// Whatever arrives on the instance socket: parsing never crashes, and a
// complete message re-encodes to exactly what was received.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "BrindlecoveDirect/App/InstanceMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bc::app::InstanceMessage message = bc::app::parseInstanceMessage(bytes);
    if (message.state == bc::app::InstanceMessage::State::complete) {
        if (bc::app::encodeInstanceMessage(message.paths) != bytes) std::abort();
        for (const auto& path : message.paths)
            if (path.empty() || !path.is_absolute()) std::abort();
    }
    return 0;
}
