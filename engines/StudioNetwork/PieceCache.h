#pragma once
// Finished pieces of the speech network by key, least recently used first
// out when more than `capacity` are held.

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace bc::reuse {

class PieceCache {
public:
    explicit PieceCache(std::size_t capacity) : capacity_(capacity) {}
    // Moves the key to the most recently used end.
    std::optional<std::vector<float>> value(const std::string& key);
    void insert(const std::string& key, std::vector<float> samples);
    std::size_t size() const noexcept { return items_.size(); }

private:
    void touch(const std::string& key);
    std::unordered_map<std::string, std::vector<float>> items_;
    std::vector<std::string> order_;
    std::size_t capacity_;
};

}  // namespace bc::reuse
