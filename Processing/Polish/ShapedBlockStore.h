#pragma once
// A recording's polish blocks as they stand before the normalisation gain
// (shaped, and limited in a lossy road's band), kept so that the passes
// after the first, and an export's render, only add the gain and the
// limiter. Block b is the renderer's read of the 30 s block b with its
// margins. Held in memory up to a budget; past it in an unnamed file in a
// given folder, gone when the store is. A block that could not be kept is
// simply not there: its readers shape it again.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Processing/Audio/AudioBlockSource.h"
#include "platform/fs/SafeFiles.h"

namespace bc {

class ShapedBlockStore {
public:
    // `spillFolder`: where the file goes once the blocks outgrow
    // `memoryBytes`; without one (or where no file can be made there) only
    // what fits in memory is kept.
    ShapedBlockStore(std::int64_t frames, int channels, std::int64_t blockFrames, std::int64_t memoryBytes,
                     const std::optional<std::filesystem::path>& spillFolder);

    std::int64_t frames() const { return frames_; }
    std::int64_t blockFrames() const { return blockFrames_; }
    std::size_t blocks() const { return offsets_.size(); }
    // The frames block `index` spans in [first, second), margins included.
    std::pair<std::int64_t, std::int64_t> span(std::size_t index) const;
    // Whether blocks can be kept at all (in memory or in the file).
    bool keeps() const { return inMemory_ || file_.valid(); }

    // Keeps `block` (span(index) long in each channel); false when it could
    // not be written. Distinct indices may be put from several threads.
    bool put(std::size_t index, const PlanarAudio& block);
    bool has(std::size_t index) const;
    // The kept block; nullopt when it is not there or cannot be read back.
    std::optional<PlanarAudio> get(std::size_t index) const;

private:
    std::int64_t frames_;
    int channels_;
    std::int64_t blockFrames_;
    std::vector<std::int64_t> offsets_;  // of each block's samples in the file
    bool inMemory_ = false;
    std::vector<PlanarAudio> memory_;
    fs::UniqueFd file_;
    std::unique_ptr<std::atomic<bool>[]> kept_;
};

}  // namespace bc
