// libFuzzer target: WebM Opus parsing, lacing and decoding.
#include "OpusFuzzEntries.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return bc::fuzz::webmOpusEntry(data, size);
}
