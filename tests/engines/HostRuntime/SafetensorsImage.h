/*
 * Lays tensor bytes end to end, records each tensor's span in the JSON header and puts the length
 * in front. The lowest step takes header, data and length separately, so tests can also build
 * images that contradict themselves.
 */
#pragma once
// Builds safetensors byte images by hand: an 8-byte little-endian header
// length, the JSON header, then the tensors' bytes.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bc::testing {

// Nothing here checks that bytes fits dtype and shape; the caller must keep them consistent.
struct TensorBytes {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> bytes;
};

template <class T>
std::vector<std::uint8_t> bytesOf(const std::vector<T>& values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!bytes.empty()) {
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return bytes;
}

inline std::vector<std::uint8_t> imageWithHeader(const std::string& header, const std::vector<std::uint8_t>& data,
                                                 std::uint64_t declaredLength) {
    std::vector<std::uint8_t> image(8);
    for (int i = 0; i < 8; ++i) {
        // Lowest byte first: 300 is stored as 0x2C, 0x01 and six zeros.
        image[i] = static_cast<std::uint8_t>(declaredLength >> (8 * i));
    }
    image.insert(image.end(), header.begin(), header.end());
    image.insert(image.end(), data.begin(), data.end());
    return image;
}

// `padding` spaces after the JSON, as writers add to align the data.
inline std::vector<std::uint8_t> safetensorsImage(const std::vector<TensorBytes>& tensors,
                                                  const nlohmann::json& metadata = nullptr, std::size_t padding = 0) {
    nlohmann::json header = nlohmann::json::object();
    std::vector<std::uint8_t> data;
    for (const auto& tensor : tensors) {
        // Offsets count from the start of the data, end excluded: tensors of 24 and 16 bytes get
        // [0, 24] and [24, 40].
        header[tensor.name] = {{"dtype", tensor.dtype},
                               {"shape", tensor.shape},
                               {"data_offsets", {data.size(), data.size() + tensor.bytes.size()}}};
        data.insert(data.end(), tensor.bytes.begin(), tensor.bytes.end());
    }
    if (!metadata.is_null()) {
        header["__metadata__"] = metadata;
    }
    const std::string text = header.dump() + std::string(padding, ' ');
    return imageWithHeader(text, data, text.size());
}

}  // namespace bc::testing
