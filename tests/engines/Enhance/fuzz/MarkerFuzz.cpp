// libFuzzer target: the Enhance install marker decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/Enhance/EnhanceModel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto marker = bc::EnhanceModel::decodeMarker(std::string_view(reinterpret_cast<const char*>(data), size));
    // What decodes encodes and decodes back to itself.
    if (marker && bc::EnhanceModel::decodeMarker(bc::EnhanceModel::encodeMarker(*marker)) != marker) __builtin_trap();
    return 0;
}
