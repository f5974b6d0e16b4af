// libFuzzer target: see MatroskaFuzzEntries.h.
#include "MatroskaFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return bc::fuzz::matroskaBlocksEntry(data, size);
}
