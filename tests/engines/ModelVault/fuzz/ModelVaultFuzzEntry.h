#pragma once
// Fuzz entry for sealed packs: the bytes are tried as a sealed file, then
// sealed under the build's key and loaded, so that both the vault's checks
// and the safetensors reader behind it see arbitrary input. Any failure
// must be a thrown ModelVaultFailure or MlxError, never a crash.

#include <cstddef>
#include <cstdint>

namespace bc::fuzzing {

void modelVaultEntry(const std::uint8_t* data, std::size_t size);

}  // namespace bc::fuzzing
