// libFuzzer target: the compiled-model signature parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/CompiledModels/ModelSignature.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto signature =
            bc::modelrt::parseModelSignature(std::string_view(reinterpret_cast<const char*>(data), size));
        // What parses serialises and parses back to itself.
        if (bc::modelrt::parseModelSignature(bc::modelrt::serialiseModelSignature(signature)) != signature) __builtin_trap();
    } catch (const bc::modelrt::ModelSignatureError&) {
    }
    return 0;
}
