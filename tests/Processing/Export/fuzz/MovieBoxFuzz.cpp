// libFuzzer entry: clang++ -fsanitize=fuzzer (see CMakeLists.txt).
#include <cstddef>
#include <cstdint>

#include "tests/Processing/Export/fuzz/MovieBoxFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return bc::testing::movieBoxFuzzOne(data, size);
}
