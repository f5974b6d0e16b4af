/*
 * Keeps one block of float samples per index, in memory or in a single file, and records which
 * blocks are there. The constructor fixes the layout and picks the place once; put() stores the
 * samples and then raises the block's flag, which get() checks before it touches them. Each index
 * has its own slot or byte range, so puts of distinct indices do not overlap.
 */
#include "Processing/Polish/ShapedBlockStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Processing/Polish/PolishRenderer.h"

namespace bc {

namespace {

// An unnamed file in `folder`: O_TMPFILE where the file system has it, else
// a named one removed at once. Invalid when neither can be made.
fs::UniqueFd unnamedFile(const std::filesystem::path& folder) {
    fs::UniqueFd fd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid()) return fd;
    std::string name = (folder / ".polish-shaped-XXXXXX.tmp").string();
    // The 4 is the length of ".tmp", which follows the X's. The call writes the chosen letters
    // into `name`, so the unlink below gets the real path; the open descriptor keeps the data
    // alive after it.
    fd.reset(::mkostemps(name.data(), 4, O_CLOEXEC));
    if (fd.valid()) ::unlink(name.c_str());
    return fd;
}

// Loops because one call may move fewer bytes than asked. The offset is passed each time, so
// threads sharing the descriptor do not disturb each other's position.
bool transfer(int fd, char* bytes, std::size_t count, off_t offset, bool writing) {
    while (count > 0) {
        const ssize_t done = writing ? ::pwrite(fd, bytes, count, offset) : ::pread(fd, bytes, count, offset);
        if (done < 0 && errno == EINTR) continue;
        // Zero counts as failure too: at the end of the file a read would otherwise loop forever.
        if (done <= 0) return false;
        bytes += done;
        count -= static_cast<std::size_t>(done);
        offset += done;
    }
    return true;
}

}  // namespace

ShapedBlockStore::ShapedBlockStore(std::int64_t frames, int channels, std::int64_t blockFrames,
                                   std::int64_t memoryBytes, const std::optional<std::filesystem::path>& spillFolder)
    : frames_(std::max<std::int64_t>(frames, 0)), channels_(std::max(channels, 1)), blockFrames_(std::max<std::int64_t>(blockFrames, 1)) {
    // Counted per channel with margins, so overlapping frames count once for each block. Two
    // stereo blocks spanning 110 and 105 frames start at samples 0 and 220 and need 1,720 bytes in
    // all.
    std::int64_t samples = 0;
    for (std::int64_t s = 0; s < frames_; s += blockFrames_) {
        offsets_.push_back(samples * channels_);
        const auto [from, to] = span(offsets_.size() - 1);
        samples += to - from;
    }
    kept_ = std::make_unique<std::atomic<bool>[]>(offsets_.size());
    for (std::size_t b = 0; b < offsets_.size(); ++b) kept_[b] = false;
    // All or nothing: the size of all the blocks decides before any is put. The slots are made
    // here, so later puts never move the vector's elements.
    inMemory_ = samples * channels_ * static_cast<std::int64_t>(sizeof(float)) <= memoryBytes;
    if (inMemory_) {
        memory_.resize(offsets_.size());
    } else if (spillFolder) {
        file_ = unnamedFile(*spillFolder);
    }
}

// Margins are cut at the recording's ends, so the first block has no pre-roll. The index is not
// checked here.
std::pair<std::int64_t, std::int64_t> ShapedBlockStore::span(std::size_t index) const {
    const std::int64_t start = static_cast<std::int64_t>(index) * blockFrames_;
    const std::int64_t end = std::min(start + blockFrames_, frames_);
    return {std::max<std::int64_t>(start - PolishRenderer::kPreRoll, 0), std::min(end + PolishRenderer::kPostRoll, frames_)};
}

bool ShapedBlockStore::put(std::size_t index, const PlanarAudio& block) {
    if (index >= offsets_.size() || !keeps()) return false;
    const auto [from, to] = span(index);
    const auto length = static_cast<std::size_t>(to - from);
    // get() works out the length from span() alone, and in the file a longer block would run into
    // the next one's range.
    if (block.size() != static_cast<std::size_t>(channels_) ||
        std::any_of(block.begin(), block.end(), [&](const std::vector<float>& c) { return c.size() != length; }))
        return false;
    if (inMemory_) {
        memory_[index] = block;
    } else {
        for (int c = 0; c < channels_; ++c) {
            const auto& channel = block[static_cast<std::size_t>(c)];
            // Channels lie one after another: in a block at sample 220 that spans 105 frames,
            // channel 1 starts at sample 325, byte 1,300.
            const auto offset = static_cast<off_t>((offsets_[index] + static_cast<std::int64_t>(c) * (to - from)) *
                                                   static_cast<std::int64_t>(sizeof(float)));
            // const_cast: pwrite only reads the bytes.
            if (!transfer(file_.get(), reinterpret_cast<char*>(const_cast<float*>(channel.data())), length * sizeof(float),
                          offset, true))
                return false;
        }
    }
    // Raised only after the samples are in place, so a reader that sees it finds the whole block;
    // a failed write returns before this.
    kept_[index] = true;
    return true;
}

bool ShapedBlockStore::has(std::size_t index) const { return index < offsets_.size() && kept_[index].load(); }

std::optional<PlanarAudio> ShapedBlockStore::get(std::size_t index) const {
    if (!has(index)) return std::nullopt;
    // A copy, so the caller may alter it while the store keeps its own for later passes.
    if (inMemory_) return memory_[index];
    const auto [from, to] = span(index);
    const auto length = static_cast<std::size_t>(to - from);
    PlanarAudio block(static_cast<std::size_t>(channels_), std::vector<float>(length));
    for (int c = 0; c < channels_; ++c) {
        const auto offset = static_cast<off_t>((offsets_[index] + static_cast<std::int64_t>(c) * (to - from)) *
                                               static_cast<std::int64_t>(sizeof(float)));
        // A failed read leaves the flag up, so readers must check this result and not rely on
        // has().
        if (!transfer(file_.get(), reinterpret_cast<char*>(block[static_cast<std::size_t>(c)].data()), length * sizeof(float),
                      offset, false))
            return std::nullopt;
    }
    return block;
}

}  // namespace bc
