#pragma once
// Sealed weight packs: "BCV1" | 12-byte nonce | ciphertext | 16-byte tag, the
// plaintext a safetensors image, encrypted with AES-256-GCM under the vault
// key of the build. Packs are opened in memory only; the plaintext never
// touches the disk. All functions are stateless and thread-safe.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <mlx/array.h>

#include "engines/ModelVault/ModelVaultFailure.h"

namespace bc::ModelVault {

// Reads, authenticates and decrypts a pack whose plaintext must have the
// lower-case hexadecimal SHA-256 `expectedDigest`. Throws ModelVaultFailure.
std::vector<std::uint8_t> open(const std::filesystem::path& file, std::string_view expectedDigest);

// open(), then the safetensors image as named arrays, every array evaluated
// (owning its data) before return. Throws ModelVaultFailure, or
// bc::mlxrt::MlxError for a malformed image.
std::unordered_map<std::string, mlx::core::array> loadArrays(const std::filesystem::path& file,
                                                             std::string_view expectedDigest);

// Seals a plaintext with a fresh random nonce (a
// development tool's operation; the program itself never seals).
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext);

}  // namespace bc::ModelVault
