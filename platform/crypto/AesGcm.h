#pragma once
// AES-256-GCM in the combined form: 12-byte nonce | ciphertext | 16-byte tag.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bc::crypto {

inline constexpr std::size_t kAesGcmKeyBytes = 32;
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;

// Seals with a fresh random nonce. Throws bc::Failure for a key that is not 32 bytes.
std::vector<std::uint8_t> aesGcmSeal(std::span<const std::uint8_t> key32, std::span<const std::uint8_t> plaintext);
// Seals with the given 12-byte nonce (known-answer tests; never reuse a nonce).
std::vector<std::uint8_t> aesGcmSeal(std::span<const std::uint8_t> key32, std::span<const std::uint8_t> nonce12,
                                     std::span<const std::uint8_t> plaintext);

// Opens the combined form; nullopt when the tag does not verify or the input
// is too short. Throws bc::Failure for a key that is not 32 bytes.
std::optional<std::vector<std::uint8_t>> aesGcmOpen(std::span<const std::uint8_t> key32,
                                                    std::span<const std::uint8_t> combined);

}  // namespace bc::crypto
