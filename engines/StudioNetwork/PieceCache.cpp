/*
 * Pairs a map of samples with a list of keys in order of use; hits and inserts both go through
 * touch, which keeps each key in the list once.
 */
#include "engines/StudioNetwork/PieceCache.h"

#include <algorithm>

namespace bc::reuse {

void PieceCache::touch(const std::string& key) {
    std::erase(order_, key);
    order_.push_back(key);
}

std::optional<std::vector<float>> PieceCache::value(const std::string& key) {
    const auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    touch(key);
    return it->second;
}

void PieceCache::insert(const std::string& key, std::vector<float> samples) {
    items_.insert_or_assign(key, std::move(samples));
    touch(key);
    // With capacity 0 the entry just inserted is dropped at once.
    while (order_.size() > capacity_) {
        items_.erase(order_.front());
        order_.erase(order_.begin());
    }
}

}  // namespace bc::reuse
