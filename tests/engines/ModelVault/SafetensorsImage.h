/*
 * Lays out a safetensors image as one buffer: an 8-byte header length, a JSON header and then the
 * raw tensor bytes. Each tensor's offsets follow from the sizes of those before it, so a caller
 * supplies just type, shape and data.
 */
#pragma once
// Builds safetensors images in memory for tests (synthetic weight packs).

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bc::testing {

struct TensorImage {
    std::string dtype;  // "F32", "F16", ...
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> data;
};

// The product of the shape must equal the number of values; this is not checked.
inline TensorImage float32Tensor(std::vector<std::int64_t> shape, const std::vector<float>& values) {
    TensorImage tensor{"F32", std::move(shape), std::vector<std::uint8_t>(values.size() * sizeof(float))};
    std::memcpy(tensor.data.data(), values.data(), tensor.data.size());
    return tensor;
}

inline std::vector<std::uint8_t> safetensorsImage(const std::map<std::string, TensorImage>& tensors) {
    nlohmann::json header = nlohmann::json::object();
    // Offsets count from the start of the tensor data, not of the image: tensors of 24 and 4 bytes
    // get 0 to 24 and 24 to 28.
    std::size_t offset = 0;
    for (const auto& [name, tensor] : tensors) {
        header[name] = {{"dtype", tensor.dtype},
                        {"shape", tensor.shape},
                        {"data_offsets", {offset, offset + tensor.data.size()}}};
        offset += tensor.data.size();
    }
    // The padding is part of the header and counts in its length, so 61 characters become 64 and
    // the data starts at a multiple of 8.
    std::string text = header.dump();
    while (text.size() % 8 != 0) text.push_back(' ');
    std::vector<std::uint8_t> image(8);
    const std::uint64_t length = text.size();
    // Little-endian on any host: a length of 300 is stored as 2C 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) image[i] = static_cast<std::uint8_t>(length >> (8 * i));
    image.insert(image.end(), text.begin(), text.end());
    // This must run in the same map order as the loop above, or the offsets would point at other
    // tensors' bytes.
    for (const auto& [name, tensor] : tensors) image.insert(image.end(), tensor.data.begin(), tensor.data.end());
    return image;
}

}  // namespace bc::testing
