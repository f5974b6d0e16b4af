// libFuzzer target: clang++ -fsanitize=fuzzer with ModelVaultFuzzEntry.cpp
// and the vault's libraries.
#include <cstddef>
#include <cstdint>

#include "engines/ModelVault/fuzz/ModelVaultFuzzEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bc::fuzzing::modelVaultEntry(data, size);
    return 0;
}
