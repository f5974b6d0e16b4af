/*
 * Computes a 2-D convolution over channel-last input as a lazy graph node whose output rows are
 * shared out on the compute pool. The input may come in several parts that act as one array joined
 * along the channels, without that array being built. pooledConv2d() checks shapes and captures
 * the geometry by value; on evaluation each row is zeroed, summed tap by tap through
 * tileProduct(), then completed by the finish callback or the bias.
 */
#include "engines/HostRuntime/PooledConvolution.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engines/HostRuntime/HalfConversion.h"
#include "engines/HostRuntime/HostKernel.h"
#include "engines/HostRuntime/PooledProducts.h"
#include "platform/concurrency/ComputePool.h"

namespace bc::mlxrt {

namespace mx = mlx::core;

namespace {

// Work per tile of rows: about eight million multiply-adds.
constexpr std::size_t kTileWork = 8'000'000;

// Kernel positions along one axis: size 10, kernel 3, stride 2, dilation 1 and pad 1 give (10 + 2
// - 2 - 1) / 2 + 1 = 5.
int outputSize(int size, int kernel, int stride, int dilation, int pad) {
    return (size + 2 * pad - dilation * (kernel - 1) - 1) / stride + 1;
}

}  // namespace

mx::array pooledConv2d(const std::vector<mx::array>& parts, const mx::array& w, const std::optional<mx::array>& bias,
                       ConvolutionGeometry g, ConvolutionFinish finish) {
    if (parts.empty() || w.ndim() != 4) throw std::invalid_argument("[PooledConv2d] unexpected shapes");
    const mx::array& first = parts.front();
    if (first.ndim() != 4) throw std::invalid_argument("[PooledConv2d] unexpected shapes");
    const int batch = first.shape(0), height = first.shape(1), width = first.shape(2);
    int channels = 0;
    for (const mx::array& part : parts) {
        if (part.ndim() != 4 || part.shape(0) != batch || part.shape(1) != height || part.shape(2) != width)
            throw std::invalid_argument("[PooledConv2d] parts of different shapes");
        channels += part.shape(3);
    }
    // Weights are laid out as output channel, kernel row, kernel column, input channel, the last
    // running through the parts in order.
    const int cout = w.shape(0), kh = w.shape(1), kw = w.shape(2);
    if (w.shape(3) != channels || (bias && (bias->ndim() != 1 || bias->shape(0) != cout)) || g.strideH < 1 ||
        g.strideW < 1 || g.dilationH < 1 || g.dilationW < 1 || g.padH < 0 || g.padW < 0)
        throw std::invalid_argument("[PooledConv2d] unexpected shapes");
    const int outH = outputSize(height, kh, g.strideH, g.dilationH, g.padH);
    const int outW = outputSize(width, kw, g.strideW, g.dilationW, g.padW);
    if (outH < 1 || outW < 1) throw std::invalid_argument("[PooledConv2d] input smaller than the kernel");

    std::vector<mx::array> inputs = parts;
    // The kernel below looks for the weight at index partCount and the optional bias just after
    // it, so this order must match.
    inputs.push_back(w);
    if (bias) inputs.push_back(*bias);
    const std::size_t partCount = parts.size();
    return hostKernelOf(
        "PooledConv2d", {batch, outH, outW, cout}, mx::float32, std::move(inputs),
        [=, finish = std::move(finish)](const std::vector<mx::array>& in, mx::array& out) {
            const float* weight = in[partCount].data<float>();
            const float* biasData = in.size() > partCount + 1 ? in[partCount + 1].data<float>() : nullptr;
            float* o = out.data<float>();
            const std::size_t taps = std::size_t(kh) * std::size_t(kw) * std::size_t(channels);
            const std::size_t rowWork = std::max<std::size_t>(std::size_t(outW) * std::size_t(cout) * taps, 1);
            const std::size_t rows = std::size_t(batch) * std::size_t(outH);
            // Turns the work target into rows: 64 columns, 64 output channels and 3 x 3 x 64 taps
            // make 2,359,296 multiply-adds a row, so 3 rows are asked for.
            const std::size_t grain = ComputePool::grainFor(rows, std::max<std::size_t>(1, kTileWork / rowWork));
            ComputePool::shared().parallelFor(rows, grain, [&](std::size_t begin, std::size_t end) {
                thread_local std::vector<float> widened;  // one float16 input row as float32
                for (std::size_t row = begin; row < end; ++row) {
                    // Rows are numbered through the whole batch: with outH 10, row 23 is row 3 of
                    // image 2.
                    const int b = int(row / std::size_t(outH)), ho = int(row % std::size_t(outH));
                    float* target = o + row * std::size_t(outW) * std::size_t(cout);
                    // The taps below add into this row and the buffer was never initialised, so it
                    // must start at zero.
                    std::memset(target, 0, sizeof(float) * std::size_t(outW) * std::size_t(cout));
                    for (int i = 0; i < kh; ++i) {
                        const int hi = ho * g.strideH + i * g.dilationH - g.padH;
                        // Padding stands for zeros, so a kernel row that lands outside the image
                        // adds nothing.
                        if (hi < 0 || hi >= height) continue;
                        int channel = 0;
                        for (std::size_t p = 0; p < partCount; ++p) {
                            const int c = in[p].shape(3);
                            const std::size_t rowStart = (std::size_t(b) * std::size_t(height) + std::size_t(hi)) * std::size_t(width) * std::size_t(c);
                            const float* source = nullptr;
                            if (in[p].dtype() == mx::float16) {
                                widened.resize(std::size_t(width) * std::size_t(c));
                                halvesToFloats(reinterpret_cast<const std::uint16_t*>(in[p].data<mx::float16_t>()) + rowStart,
                                               widened.data(), widened.size());
                                source = widened.data();
                            } else {
                                source = in[p].data<float>() + rowStart;
                            }
                            for (int j = 0; j < kw; ++j) {
                                // Output columns whose input column wo·s + j·d − pad lies inside.
                                const int offset = j * g.dilationW - g.padW;
                                if (offset > width - 1) continue;
                                // First output column whose input column is not negative: offset
                                // -3 with stride 2 gives (3 + 1) / 2 = 2, which reads column 1,
                                // while output column 1 would read -1.
                                const int lo = offset >= 0 ? 0 : (-offset + g.strideW - 1) / g.strideW;
                                // One past the last column that fits: width 10, offset 1 and
                                // stride 2 give 8 / 2 + 1 = 5, as column 4 reads input 9 and
                                // column 5 would read 11. The guard above keeps the dividend from
                                // going negative, where truncating division would wrongly admit a
                                // column.
                                const int hiCol = std::min(outW, (width - 1 - offset) / g.strideW + 1);
                                if (lo >= hiCol) continue;
                                const float* a = source + std::size_t(lo * g.strideW + offset) * std::size_t(c);
                                // Skips the channels of earlier parts, so each part meets its own
                                // slice of the weights.
                                const float* tap = weight + (std::size_t(i) * std::size_t(kw) + std::size_t(j)) * std::size_t(channels) +
                                                   std::size_t(channel);
                                // Stepping the input by strideW pixels lets one product serve the
                                // whole range of output columns for this tap.
                                tileProduct(a, std::size_t(g.strideW) * std::size_t(c), tap, taps, true,
                                            target + std::size_t(lo) * std::size_t(cout), std::size_t(cout), hiCol - lo, c,
                                            cout, true);
                            }
                            channel += c;
                        }
                    }
                    // The callback replaces the bias loop and gets the bias pointer, null when
                    // there is none, so adding the bias is left to it.
                    if (finish) {
                        finish(target, outW, cout, biasData);
                    } else if (biasData) {
                        for (int x = 0; x < outW; ++x)
                            for (int c = 0; c < cout; ++c) target[std::size_t(x) * std::size_t(cout) + std::size_t(c)] += biasData[c];
                    }
                }
            });
        });
}

}  // namespace bc::mlxrt
