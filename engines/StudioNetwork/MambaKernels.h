#pragma once
// The CPU kernels of one bidirectional Mamba layer. Each (direction,
// sequence) pair is one unit of work that walks its sequence serially, the
// backward direction from the end, over all 256 inner channels at once;
// units write disjoint outputs, so results do not depend on how the units
// are spread over threads.
//
// Layout: the layer input is [B, H, W, 64] (P = B·H·W positions); xz is the
// in-projection of both directions [P, 1024] (direction r's scan input at
// r·512, its gate at r·512 + 256); per-direction tensors are [2, P, n].
// Half-precision values travel as float32 already rounded to float16.

#include <cstdint>
#include <functional>

#include <mlx/array.h>

namespace bc::reuse {

enum class ReuseMode { foldShared, wideScan };

struct SequenceGeometry {
    int batch = 1, height = 1, width = 1;
    bool time = true;  // sequences along axis 1 (one per column), else along axis 2 (one per row)

    std::int64_t positions() const { return std::int64_t(batch) * height * width; }
    std::int64_t sequences() const { return time ? std::int64_t(batch) * width : std::int64_t(batch) * height; }
    int length() const { return time ? height : width; }
    std::int64_t position(std::int64_t sequence, int step) const {
        if (time) {
            const std::int64_t b = sequence / width, column = sequence % width;
            return (b * height + step) * width + column;
        }
        const std::int64_t b = sequence / height, row = sequence % height;
        return (b * height + row) * width + step;
    }
};

inline constexpr int kInner = 256;
inline constexpr int kStates = 16;
inline constexpr int kModel = 64;

// Runs body over [0, units) in chunks, on the shared compute pool unless a
// runner is set (tests set ragged ones). Chunks are `grain` units, or with
// grain 0 ComputePool::grainFor(units, 4): at most 32 chunks, which leaves
// threads idle at the end when each unit is long.
using UnitRunner = std::function<void(std::int64_t units, const std::function<void(std::int64_t, std::int64_t)>&)>;
void setUnitRunner(UnitRunner runner);
void runUnits(std::int64_t units, const std::function<void(std::int64_t first, std::int64_t end)>& body,
              std::int64_t grain = 0);

// Host loops (also the primitives' bodies), over units [first, end) of the
// 2·S (direction, sequence) units.
// conv: causal width-4 depthwise convolution in the direction of travel plus
// bias, rounded to half, then SiLU in half: out [2, P, 256].
void mambaConvUnits(const float* xz, const float* weight /* [512, 4] */, const float* bias /* [512] */, float* out,
                    const SequenceGeometry& geometry, std::int64_t first, std::int64_t end);
// The same convolution for any x86-64 processor (see mambaScanUnitsPortable).
void mambaConvUnitsPortable(const float* xz, const float* weight, const float* bias, float* out,
                            const SequenceGeometry& geometry, std::int64_t first, std::int64_t end);
// scan: the selective state-space recurrence with 16 states per channel;
// out [2, P, 256], in foldShared the result times 1/16 rounded to half.
void mambaScanUnits(const float* xz, const float* aLog /* [512, 16] */, const float* projected /* [2, P, 36] */,
                    const float* dtWeight /* [512, 4] */, const float* dtBias /* [512] */, const float* u /* [2, P, 256] */,
                    const float* skip /* [512] */, float* out, const SequenceGeometry& geometry, ReuseMode mode,
                    std::int64_t first, std::int64_t end);
// The same scan for any x86-64 processor, written for the compiler's
// vectoriser; on processors with AVX-512 mambaScanUnits runs a kernel of its
// own that gives the same bits (and mambaConvUnits likewise).
void mambaScanUnitsPortable(const float* xz, const float* aLog, const float* projected, const float* dtWeight,
                            const float* dtBias, const float* u, const float* skip, float* out,
                            const SequenceGeometry& geometry, ReuseMode mode, std::int64_t first, std::int64_t end);
// foldNorm for rows [first, end): layer norm (eps 1e-5) of
// ((y_f + y_b)·factor + r)·4 + bias, times scale plus offset, plus x.
void foldNormRows(const float* y /* [2, P, 64] */, const float* r, const float* x, const float* bias, const float* scale,
                  const float* offset, float* out, std::int64_t rows, float factor, std::int64_t first, std::int64_t end);

// The same as array-library primitives (float32 inputs).
mlx::core::array mambaConv(const mlx::core::array& xz, const mlx::core::array& weight, const mlx::core::array& bias,
                           const SequenceGeometry& geometry, ReuseMode mode);
mlx::core::array mambaScan(const mlx::core::array& xz, const mlx::core::array& aLog, const mlx::core::array& projected,
                           const mlx::core::array& dtWeight, const mlx::core::array& dtBias, const mlx::core::array& u,
                           const mlx::core::array& skip, const SequenceGeometry& geometry, ReuseMode mode);
mlx::core::array foldNorm(const mlx::core::array& y, const mlx::core::array& r, const mlx::core::array& x,
                          const mlx::core::array& bias, const mlx::core::array& scale, const mlx::core::array& offset,
                          ReuseMode mode);

}  // namespace bc::reuse
