// float32 matrix products and convolutions through MLX (and so through the
// OpenBLAS that setup put in place of the wheel's reference BLAS) must agree
// with a double-precision reference and with the stock library.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include <mlx/ops.h>

#include "ArrayTesting.h"
#include "StockBlas.h"

namespace bc {
namespace {

using mlx::core::array;
using testing::randomFloats;
using testing::readBack;
using testing::toArray;

// A reference result with, per element, the sum of |terms| that bounds the
// rounding error of any float32 evaluation order.
struct Reference {
    std::vector<double> values;
    std::vector<double> magnitudes;
    // Number of products summed into each element; the error bound grows with it.
    int terms = 0;
};

// Checks each element against its own bound. The size assertion returns from this helper only, so
// the calling test carries on after it.
void expectClose(const std::vector<float>& actual, const Reference& reference, const char* what) {
    ASSERT_EQ(actual.size(), reference.values.size()) << what;
    const double eps = std::numeric_limits<float>::epsilon();
    int reported = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // With 80 terms and a magnitude of 20 the bound is 2 * 80 * 1.19e-7 * 20, about 3.8e-4.
        // The tiny constant keeps it above zero when every term is zero.
        const double bound = 2.0 * reference.terms * eps * reference.magnitudes[i] + 1e-30;
        const double error = std::abs(double(actual[i]) - reference.values[i]);
        // Written as a negated <= so that a NaN, which compares false with everything, counts as a
        // failure. Only the first five bad elements are reported, but one is enough to fail the
        // test.
        if (!(error <= bound) && reported++ < 5) {
            ADD_FAILURE() << what << ": element " << i << " is " << actual[i] << ", expected "
                          << reference.values[i] << " (bound " << bound << ")";
        }
    }
}

// Multiplies a, m by k, with b, k by n, both row-major. Next to each sum it keeps the sum of
// absolute terms, because terms that cancel leave a small result whose rounding error still
// follows their size.
Reference referenceProduct(int m, int n, int k, const std::vector<float>& a, const std::vector<float>& b) {
    Reference result{std::vector<double>(std::size_t(m) * n), std::vector<double>(std::size_t(m) * n), k};
    for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            double magnitude = 0.0;
            for (int p = 0; p < k; ++p) {
                // The product of two floats fits exactly in a double, so only the additions round.
                const double term = double(a[std::size_t(i) * k + p]) * b[std::size_t(p) * n + j];
                sum += term;
                magnitude += std::abs(term);
            }
            result.values[std::size_t(i) * n + j] = sum;
            result.magnitudes[std::size_t(i) * n + j] = magnitude;
        }
    }
    return result;
}

// Turns a row-major rows by columns matrix into columns by rows: {1,2,3,4,5,6} as 2 by 3 becomes
// {1,4,2,5,3,6}.
std::vector<float> transposed(const std::vector<float>& values, int rows, int columns) {
    std::vector<float> result(values.size());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            result[std::size_t(c) * rows + r] = values[std::size_t(r) * columns + c];
        }
    }
    return result;
}

// An m by k matrix times a k by n matrix.
struct ProductCase {
    int m, n, k;
    bool transposeA, transposeB;  // hand MLX a transposed view, so BLAS sees the flag
};

class MatmulParity : public ::testing::TestWithParam<ProductCase> {};

// Runs the same a and b through MLX and the stock library and holds both to the double reference,
// then compares the two with each other. Checking the stock result first shows whether a mismatch
// comes from MLX alone.
TEST_P(MatmulParity, AgreesWithDoubleReferenceAndStockBlas) {
    mlxrt::initialise();
    const auto [m, n, k, transposeA, transposeB] = GetParam();
    const auto a = randomFloats(std::size_t(m) * k, 1);
    const auto b = randomFloats(std::size_t(k) * n, 2);
    // The data is transposed on the host and MLX transposes it back, so the operand is still a in
    // value and only its memory layout differs. That is why the reference and the stock product
    // can use the untransposed a and b.
    array left = transposeA ? mlx::core::transpose(toArray(transposed(a, m, k), {k, m})) : toArray(a, {m, k});
    array right = transposeB ? mlx::core::transpose(toArray(transposed(b, k, n), {n, k})) : toArray(b, {k, n});

    const auto viaMlx = readBack(mlx::core::matmul(left, right));
    const auto reference = referenceProduct(m, n, k, a, b);
    expectClose(viaMlx, reference, "MLX matmul vs double");

    testing::StockBlas stock;
    std::vector<float> viaStock(std::size_t(m) * n);
    stock.multiply(m, n, k, a.data(), b.data(), viaStock.data());
    expectClose(viaStock, reference, "stock sgemm vs double");
    // Both float32 results sit inside the bound of the double reference, so
    // they are within twice that bound of each other.
    Reference stockAsReference{std::vector<double>(viaStock.begin(), viaStock.end()), reference.magnitudes,
                               2 * reference.terms};
    expectClose(viaMlx, stockAsReference, "MLX matmul vs stock sgemm");
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatmulParity,
                         ::testing::Values(ProductCase{1, 1, 1, false, false},
                                           ProductCase{7, 5, 3, false, false},
                                           ProductCase{64, 96, 80, false, false},
                                           ProductCase{33, 65, 129, true, false},
                                           ProductCase{48, 40, 56, false, true},
                                           ProductCase{31, 17, 257, true, true},
                                           // large enough for OpenBLAS to use several threads
                                           ProductCase{384, 320, 512, false, false}),
                         [](const auto& info) {
                             // Builds names such as m33n65k129_At. GoogleTest needs them unique
                             // within the suite, so a new case must differ in a size or a flag.
                             const ProductCase& c = info.param;
                             return "m" + std::to_string(c.m) + "n" + std::to_string(c.n) + "k" + std::to_string(c.k) +
                                    (c.transposeA ? "_At" : "") + (c.transposeB ? "_Bt" : "");
                         });

// Stride, padding and dilation each apply to both height and width.
struct ConvCase {
    int batch, height, width, inChannels, outChannels, kernelH, kernelW, stride, padding, dilation;
};

// Output size with the usual floor division: height 32, kernel 5, stride 2 and padding 2 give (32
// + 4 - 4 - 1) / 2 + 1 = 16. patch is the number of weights behind one output value of one
// channel.
struct ConvGeometry {
    int outH, outW, patch;
    explicit ConvGeometry(const ConvCase& c)
        : outH((c.height + 2 * c.padding - c.dilation * (c.kernelH - 1) - 1) / c.stride + 1),
          outW((c.width + 2 * c.padding - c.dilation * (c.kernelW - 1) - 1) / c.stride + 1),
          patch(c.kernelH * c.kernelW * c.inChannels) {}
};

// Rows: output positions (n, y, x); columns: (ky, kx, c), zeros for padding.
std::vector<float> patches(const ConvCase& c, const std::vector<float>& input) {
    // Lays out every input window as one row, which turns the convolution into a matrix product.
    // The row counter advances with x, then y, then n, the order in which conv2d's channels-last
    // output is stored.
    const ConvGeometry g(c);
    std::vector<float> result(std::size_t(c.batch) * g.outH * g.outW * g.patch, 0.0f);
    std::size_t row = 0;
    for (int n = 0; n < c.batch; ++n) {
        for (int y = 0; y < g.outH; ++y) {
            for (int x = 0; x < g.outW; ++x, ++row) {
                float* out = &result[row * g.patch];
                for (int ky = 0; ky < c.kernelH; ++ky) {
                    for (int kx = 0; kx < c.kernelW; ++kx) {
                        // With padding 1, output row 0 and kernel row 0 give iy = -1, a position
                        // in the padding.
                        const int iy = y * c.stride - c.padding + ky * c.dilation;
                        const int ix = x * c.stride - c.padding + kx * c.dilation;
                        if (iy < 0 || iy >= c.height || ix < 0 || ix >= c.width) {
                            // The zeros are already there from the vector's initial fill. The
                            // pointer still has to move on by one pixel, or the later kernel
                            // positions would land in the wrong columns.
                            out += c.inChannels;
                            continue;
                        }
                        const float* in = &input[((std::size_t(n) * c.height + iy) * c.width + ix) * c.inChannels];
                        for (int ch = 0; ch < c.inChannels; ++ch) {
                            *out++ = in[ch];
                        }
                    }
                }
            }
        }
    }
    return result;
}

class Conv2dParity : public ::testing::TestWithParam<ConvCase> {};

// Compares MLX's convolution with a double-precision product over extracted patches and with the
// stock library's product of the same matrices.
TEST_P(Conv2dParity, AgreesWithDoubleReferenceAndStockBlas) {
    mlxrt::initialise();
    const ConvCase c = GetParam();
    const ConvGeometry g(c);
    const auto input = randomFloats(std::size_t(c.batch) * c.height * c.width * c.inChannels, 3);
    // Each output channel's weights are stored together in (ky, kx, c) order, the same order as
    // the columns of a patch row, so the array can be read as an outChannels by patch matrix.
    const auto weight = randomFloats(std::size_t(c.outChannels) * g.patch, 4);  // OHWI

    const auto viaMlx = readBack(mlx::core::conv2d(
        toArray(input, {c.batch, c.height, c.width, c.inChannels}),
        toArray(weight, {c.outChannels, c.kernelH, c.kernelW, c.inChannels}), {c.stride, c.stride},
        {c.padding, c.padding}, {c.dilation, c.dilation}));

    // The convolution is the product of the patch matrix and the transposed
    // weights; the reference and the stock library both compute it that way.
    const int rows = c.batch * g.outH * g.outW;
    const auto patchMatrix = patches(c, input);
    // Becomes patch by outChannels, the right-hand operand. The kernel is not flipped, matching
    // conv2d, which computes a cross-correlation.
    const auto weightColumns = transposed(weight, c.outChannels, g.patch);
    const auto reference = referenceProduct(rows, c.outChannels, g.patch, patchMatrix, weightColumns);
    expectClose(viaMlx, reference, "MLX conv2d vs double");

    testing::StockBlas stock;
    std::vector<float> viaStock(std::size_t(rows) * c.outChannels);
    stock.multiply(rows, c.outChannels, g.patch, patchMatrix.data(), weightColumns.data(), viaStock.data());
    // The terms are doubled because both results may be off from the double reference, in opposite
    // directions.
    Reference stockAsReference{std::vector<double>(viaStock.begin(), viaStock.end()), reference.magnitudes,
                               2 * reference.terms};
    expectClose(viaMlx, stockAsReference, "MLX conv2d vs stock sgemm");
}

// In the last case a kernel of height 1 has padding 3, so the output is 15 by 40 and its first
// three and last three rows see only padding. Their magnitudes are zero, leaving just the constant
// in the bound.
INSTANTIATE_TEST_SUITE_P(Shapes, Conv2dParity,
                         ::testing::Values(ConvCase{2, 17, 13, 3, 8, 3, 3, 1, 1, 1},
                                           ConvCase{1, 32, 32, 16, 32, 5, 5, 2, 2, 1},
                                           ConvCase{1, 20, 24, 4, 6, 3, 3, 1, 0, 2},
                                           ConvCase{3, 16, 16, 8, 8, 1, 1, 1, 0, 1},
                                           ConvCase{1, 9, 40, 2, 4, 1, 7, 1, 3, 1}),
                         [](const auto& info) {
                             // Gives names such as 17x13c3to8k3x3s1p1d1. The batch size is not
                             // part of the name, so two cases that differ only in batch would
                             // clash.
                             const ConvCase& c = info.param;
                             return std::to_string(c.height) + "x" + std::to_string(c.width) + "c" +
                                    std::to_string(c.inChannels) + "to" + std::to_string(c.outChannels) + "k" +
                                    std::to_string(c.kernelH) + "x" + std::to_string(c.kernelW) + "s" +
                                    std::to_string(c.stride) + "p" + std::to_string(c.padding) + "d" +
                                    std::to_string(c.dilation);
                         });

}  // namespace
}  // namespace bc
