#pragma once
// SHA-256 digests (OpenSSL EVP).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/concurrency/Cancellation.h"

namespace bc::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// Lower-case hex of the digest.
std::string sha256Hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

// Lower-case hex of any bytes.
std::string toHex(std::span<const std::uint8_t> bytes);

// Incremental digest.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // Ends the digest; the object starts afresh afterwards.
    Sha256Digest finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Digest of a file's contents, read in chunks; `cancelled` runs per chunk.
std::string sha256FileHex(const std::filesystem::path& path, const CancellationCheck& cancelled = neverCancelled);

}  // namespace bc::crypto
