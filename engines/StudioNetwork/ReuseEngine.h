#pragma once
// The studio speech network's runtime at 24 kHz: overlapping pieces of at
// most 120,000 samples on a fixed grid, each through spectrum, encoder,
// Mamba trunk, decoders and inverse, blended with sine/cosine ramps and
// cached per channel key. The halves run as compiled models when they load
// (on a queue of the engine's own, beside the trunk), in-process otherwise;
// a piece that comes out non-finite is redone by a second network whose
// scan keeps single precision.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/HostRuntime/SampleReader.h"
#include "engines/StudioNetwork/PieceCache.h"
#include "engines/StudioNetwork/ReuseCNN.h"
#include "engines/StudioNetwork/SEMamba.h"
#include "engines/StudioNetwork/StudioDigests.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::reuse {

inline constexpr std::int64_t kPieceLength = 120000;
inline constexpr std::int64_t kPieceStride = 114000;

class SerialQueue;

class ReuseEngine {
public:
    static constexpr int sampleRate = 24000;

    // Throws ReuseFailure (missingFiles, damagedWeights) or the library's error.
    ReuseEngine(const std::filesystem::path& weights, const std::filesystem::path& front,
                const std::filesystem::path& back, std::string_view expectedDigest = studioNetworkPackDigest(),
                HalfModelLoader loader = compiledModelLoader(), int blocks = kStudioBlocks);
    // For tests of the grid, the blending and the cache: every non-silent
    // piece goes through `network` (samples in, samples out) instead.
    using PieceNetwork = std::function<std::vector<float>(const std::vector<float>&)>;
    explicit ReuseEngine(PieceNetwork network);
    ~ReuseEngine();

    std::vector<float> process(std::int64_t start, std::int64_t end, std::int64_t n,
                               const std::optional<std::string>& key, const SampleReader& read,
                               const CancellationCheck& check);

    static std::vector<std::int64_t> pieceStarts(std::int64_t n);

    int precisionFallbacks() const noexcept { return precisionFallbacks_; }
    int neuralEngineWindows() const noexcept { return neuralEngineWindows_; }
    const ReuseCNN* cnn() const noexcept { return cnn_.get(); }
    int networkPieces() const noexcept { return networkPieces_; }

    // Whether full pieces go through the compiled halves when they are
    // available (on by default). Off, the halves stay loaded and reported
    // but every piece runs in-process: here both run on the same cores, and
    // the halves' library convolutions are several times slower than the
    // in-process tap products while overlapping nothing.
    void setPreferHalves(bool prefer) noexcept { preferHalves_ = prefer; }

private:
    struct Window;
    using Completion = std::function<void(std::int64_t index, std::vector<float> samples)>;
    void runWindows(const std::vector<std::pair<std::int64_t, std::int64_t>>& pieces, std::int64_t n,
                    const SampleReader& read, const CancellationCheck& check, const Completion& completion);
    mlx::core::array frontStage(Window& window, bool preferRuntime);
    std::pair<mlx::core::array, mlx::core::array> backStage(const Window& window, const mlx::core::array& trunk);
    void finishWindow(Window& window, const mlx::core::array& magnitude, const mlx::core::array& phase,
                      const Completion& completion);
    std::optional<std::pair<mlx::core::array, mlx::core::array>> runtimeBack(const mlx::core::array& trunk);
    const SEMamba& wideModel();
    bool halves() const noexcept;

    std::unique_ptr<SEMamba> model_;
    std::unique_ptr<SEMamba> wideModel_;
    std::unique_ptr<ReuseCNN> cnn_;
    std::unique_ptr<SerialQueue> queue_;
    PieceNetwork pieceNetwork_;
    int precisionFallbacks_ = 0;
    int neuralEngineWindows_ = 0;
    int networkPieces_ = 0;
    bool preferHalves_ = true;
    PieceCache windows_{12};
};

}  // namespace bc::reuse
