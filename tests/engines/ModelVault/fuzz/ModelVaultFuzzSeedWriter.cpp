// Writes the vault fuzz seeds into a folder: safetensors images (the entry
// seals them itself before loading), a pack sealed under the build's key and
// damaged variants of both.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engines/ModelVault/ModelVault.h"
#include "engines/ModelVault/SafetensorsImage.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::vector<std::pair<std::string, Bytes>> seeds() {
    using bc::testing::float32Tensor;
    const Bytes image = bc::testing::safetensorsImage({
        {"w", float32Tensor({2, 2}, {1, 2, 3, 4})},
        {"b", float32Tensor({3}, {5, 6, 7})},
    });
    const Bytes pack = bc::ModelVault::seal(image);

    // The map puts b before w, so the cut takes the last 5 of w's 16 bytes while the header still
    // promises them all.
    Bytes truncated(image.begin(), image.end() - 5);
    Bytes hugeHeader = image;
    // Byte 7 is the highest byte of the little-endian header length, which becomes larger than any
    // real file yet stays positive as a signed 64-bit number.
    hugeHeader[7] = 0x7f;
    Bytes badOffsets = image;
    const std::string marker = "data_offsets";
    const auto at = std::search(badOffsets.begin(), badOffsets.end(), marker.begin(), marker.end());
    // After the marker come a quote, a colon and a bracket, so +3 is the first digit. The first
    // match belongs to b, whose offsets change from 0 to 12 into 9 to 12: 3 bytes for a tensor of
    // 12.
    if (at != badOffsets.end()) *(at + static_cast<std::ptrdiff_t>(marker.size()) + 3) = '9';
    Bytes flippedPack = pack;
    flippedPack[flippedPack.size() / 2] ^= 0x01;
    // Keeps the magic but is shorter than the 32 bytes that sealing adds.
    Bytes shortPack(pack.begin(), pack.begin() + 20);

    return {{"image", image},
            {"image-truncated", truncated},
            {"image-huge-header", hugeHeader},
            {"image-bad-offsets", badOffsets},
            {"image-empty", bc::testing::safetensorsImage({})},
            {"pack", pack},
            {"pack-flipped", flippedPack},
            {"pack-short", shortPack}};
}

}  // namespace

// Returns 2 for wrong arguments and 1 when a seed cannot be written. Existing seeds of the same
// name are overwritten.
int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "vault") {
        std::fprintf(stderr, "usage: %s vault <folder>\n", argv[0]);
        return 2;
    }
    std::filesystem::create_directories(argv[2]);
    for (const auto& [name, bytes] : seeds()) {
        std::ofstream out(std::filesystem::path(argv[2]) / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!out) return 1;
    }
    return 0;
}
