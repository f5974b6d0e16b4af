#pragma once
// Reading a safetensors image that is already in memory (decrypted weights,
// for instance) without writing it to disk.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <mlx/array.h>
#include <mlx/io/load.h>

namespace bc::mlxrt {

// An mlx::core::io::Reader over bytes it owns. Arrays loaded through it keep
// the reader (and so the bytes) alive until they are evaluated, on whatever
// thread MLX chooses. The positioned read(data, n, offset) touches no shared
// state; the sequential read/seek/tell share one position under a mutex.
// Reads outside the bytes throw std::out_of_range.
class MemoryReader : public mlx::core::io::Reader {
public:
    explicit MemoryReader(std::vector<std::uint8_t> bytes, std::string label = "memory");
    explicit MemoryReader(std::shared_ptr<const std::vector<std::uint8_t>> bytes,
                          std::string label = "memory");

    bool is_open() const override { return true; }
    bool good() const override { return true; }
    std::size_t tell() override;
    void seek(std::int64_t offset, std::ios_base::seekdir way = std::ios_base::beg) override;
    void read(char* data, std::size_t n) override;
    void read(char* data, std::size_t n, std::size_t offset) override;
    std::string label() const override { return label_; }

    std::size_t size() const noexcept { return bytes_->size(); }

private:
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    std::string label_;
    std::mutex positionMutex_;
    std::size_t position_ = 0;
};

struct SafetensorsContents {
    std::unordered_map<std::string, mlx::core::array> arrays;
    std::unordered_map<std::string, std::string> metadata;
};

// Parses the image's header now (throws MlxError naming "loadSafetensors"
// when it is damaged); the arrays are read lazily on the CPU when evaluated.
SafetensorsContents loadSafetensorsFromMemory(std::vector<std::uint8_t> bytes);

}  // namespace bc::mlxrt
