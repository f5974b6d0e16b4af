// libFuzzer entry: clang++ -fsanitize=fuzzer (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "tests/Processing/Media/fuzz/MediaFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return bc::testing::mediaFuzzOne(data, size);
}
