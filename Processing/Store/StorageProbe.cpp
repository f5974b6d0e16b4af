/*
 * Builds the probe that answers from the real machine, measuring afresh at each call.
 */
#include "Processing/Store/StorageProbe.h"

#include "platform/fs/DiskSpace.h"

namespace bc {

StorageProbe StorageProbe::system() {
    return StorageProbe{
        [](const std::filesystem::path& path) { return fs::availableBytes(path); },
        [](const std::filesystem::path& path) -> std::uint64_t {
            try {
                return fs::allocatedBytes(path);
            } catch (...) {
                // A failed measurement counts as no bytes, so callers cannot tell it from an empty
                // path.
                return 0;
            }
        },
        [] { return std::chrono::system_clock::now(); },
    };
}

}  // namespace bc
