// Fuzz entry: any byte image handed to the in-memory safetensors loader,
// then every array it yields evaluated. Only MlxError may come out.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <mlx/transforms.h>

#include "engines/HostRuntime/MlxRuntime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        auto contents = bc::mlxrt::loadSafetensorsFromMemory(std::vector<std::uint8_t>(data, data + size));
        bc::mlxrt::withErrorScope("evaluate", [&] {
            std::lock_guard lock(bc::mlxrt::mlxLock());
            for (auto& [name, array] : contents.arrays) {
                mlx::core::eval(array);
            }
        });
    } catch (const bc::mlxrt::MlxError&) {
    }
    return 0;
}
