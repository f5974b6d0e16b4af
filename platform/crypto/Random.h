#pragma once
// Cryptographically strong random bytes (OpenSSL's generator).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bc::crypto {

// Throws bc::Failure when the generator fails.
std::vector<std::uint8_t> randomBytes(std::size_t count);
void fillRandom(std::uint8_t* data, std::size_t count);

}  // namespace bc::crypto
