/*
 * Checks the Mamba kernels, the instance norm loops and the half-precision helpers against slower
 * or independent computations. Reference holds random weights and inputs and evaluates the
 * convolution and the scan step by step in double precision; kernel results must come close to it.
 * Where a portable loop exists, the dispatched kernel must match it bit for bit, even for NaN,
 * infinity and overflow. Further tests vary the thread count and compare the rounding to float16
 * with the compiler's own conversion and with MLX.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include <mlx/ops.h>

#include "engines/StudioNetwork/HalfPrecision.h"
#include "engines/StudioNetwork/InstanceNorm.h"
#include "engines/StudioNetwork/MambaKernels.h"
#include "engines/StudioNetwork/MambaKernelsAvx512.h"
#include "engines/HostRuntime/ArrayTesting.h"
#include "tests/engines/Studio/RaggedRunner.h"

namespace bc::reuse {
namespace {

// The fixed seed gives the same values on every run. By default each is rounded to float16, so
// that it is exactly representable in half precision; pass false to keep full floats.
std::vector<float> uniform(std::size_t n, std::uint32_t seed, float lo, float hi, bool half = true) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = half ? roundToHalf(d(random)) : d(random);
    return v;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// The recurrences written out from their definition, in double precision,
// with the same half-precision rounding points.
struct Reference {
    SequenceGeometry g;
    // Layouts: xz has 1024 values per position, 512 for each direction, of which the first 256 are
    // the scan input and the last 256 the gate. The weights have one row for each of the 512 pairs
    // of direction and channel. A row of projected holds 36 values: 4 for the step size, 16 that
    // feed the input into the states and 16 that read the states out.
    std::vector<float> xz, convWeight, convBias, aLog, projected, dtWeight, dtBias, skip;

    // A four-tap convolution along each sequence followed by SiLU. It looks only at the current
    // and the three earlier steps, where earlier follows the direction of travel. The output has
    // all positions of the forward direction first, then those of the backward one.
    std::vector<double> conv() const {
        const std::int64_t P = g.positions(), S = g.sequences();
        std::vector<double> out(static_cast<std::size_t>(2 * P * kInner));
        for (int r = 0; r < 2; ++r)
            for (std::int64_t s = 0; s < S; ++s)
                for (int d = 0; d < kInner; ++d) {
                    const int pd = r * kInner + d;
                    // Starts at zero for every sequence and channel, so the steps before the
                    // beginning count as zeros and nothing leaks from one sequence into the next.
                    double previous[3] = {0, 0, 0};
                    for (int i = 0; i < g.length(); ++i) {
                        // The backward direction walks from the end to the start, but each result
                        // is stored at its own position, so both halves of the output line up.
                        const int step = r == 0 ? i : g.length() - 1 - i;
                        const std::int64_t pos = g.position(s, step);
                        const double current = xz[std::size_t(pos * 1024 + r * 512 + d)];
                        const double value = convBias[std::size_t(pd)] + convWeight[std::size_t(pd * 4)] * previous[0] +
                                             convWeight[std::size_t(pd * 4 + 1)] * previous[1] +
                                             convWeight[std::size_t(pd * 4 + 2)] * previous[2] +
                                             convWeight[std::size_t(pd * 4 + 3)] * current;
                        // Three roundings take place: of the sum, of its sigmoid and of their
                        // product. Leaving one out would change the last bits of the result.
                        const float h = roundToHalf(float(value));
                        out[std::size_t((r * P + pos) * kInner + d)] = roundToHalf(float(h * double(roundToHalf(float(sigmoid(h))))));
                        // Shifts the history by one step; the last entry is the most recent, and
                        // tap 2 applies to it.
                        previous[0] = previous[1];
                        previous[1] = previous[2];
                        previous[2] = current;
                    }
                }
        return out;
    }

    // Runs the state recurrence for every sequence and channel. At each step 16 states decay, take
    // in the input and are summed into the output, which then gets the skip term and the gate. The
    // input u has the layout that conv() returns, while the gate is read from xz.
    std::vector<double> scan(const std::vector<float>& u, ReuseMode mode) const {
        const std::int64_t P = g.positions(), S = g.sequences();
        std::vector<double> out(static_cast<std::size_t>(2 * P * kInner));
        for (int r = 0; r < 2; ++r)
            for (std::int64_t s = 0; s < S; ++s)
                for (int d = 0; d < kInner; ++d) {
                    const int pd = r * kInner + d;
                    double state[kStates] = {};
                    for (int i = 0; i < g.length(); ++i) {
                        const int step = r == 0 ? i : g.length() - 1 - i;
                        const std::int64_t pos = g.position(s, step), packed = r * P + pos;
                        const float* p = projected.data() + packed * 36;
                        double projection = 0;
                        for (int k = 0; k < 4; ++k) projection += double(p[k]) * dtWeight[std::size_t(pd * 4 + k)];
                        // Softplus keeps the step size positive. The projection is rounded to half
                        // before the bias is added, not after. A sum of 0 gives ln 2, about 0.693.
                        const double delta = std::log1p(std::exp(double(roundToHalf(float(projection))) + dtBias[std::size_t(pd)]));
                        const double input = u[std::size_t(packed * kInner + d)];
                        double y = 0;
                        for (int n = 0; n < kStates; ++n) {
                            // The logarithm is stored, so the rate is always negative and a state
                            // can only decay. With a step of 0.693, a rate of 1 keeps half of the
                            // state and a rate of 2 a quarter.
                            const double a = std::exp(delta * -std::exp(double(aLog[std::size_t(pd * kStates + n)])));
                            state[n] = a * state[n] + delta * input * p[4 + n];
                            y += state[n] * p[20 + n];
                        }
                        const double z = xz[std::size_t(pos * 1024 + r * 512 + 256 + d)];
                        // The skip term bypasses the states; the gate then multiplies the sum by
                        // SiLU of z, here without rounding in between.
                        y = (y + input * skip[std::size_t(pd)]) * z * sigmoid(z);
                        // The folded mode scales by 1/16 and then rounds to half, so a y of 8 is
                        // stored as 0.5. The wide mode keeps the value as it is.
                        out[std::size_t(packed * kInner + d)] = mode == ReuseMode::foldShared ? roundToHalf(float(y * 0.0625)) : y;
                    }
                }
        return out;
    }
};

// Each array gets its own seed, counted up from the given one, so no two arrays repeat the same
// random sequence.
Reference makeReference(SequenceGeometry g, std::uint32_t seed) {
    Reference r;
    r.g = g;
    const std::size_t P = std::size_t(g.positions());
    r.xz = uniform(P * 1024, seed, -2, 2);
    r.convWeight = uniform(512 * 4, seed + 1, -0.8f, 0.8f);
    r.convBias = uniform(512, seed + 2, -0.2f, 0.2f);
    r.aLog.resize(512 * kStates);
    // Gives every channel the decay rates 1 to 16.
    for (std::size_t i = 0; i < r.aLog.size(); ++i) r.aLog[i] = std::log(float(i % kStates + 1));
    r.projected = uniform(2 * P * 36, seed + 3, -1, 1);
    r.dtWeight = uniform(512 * 4, seed + 4, -0.5f, 0.5f);
    // With a projection of 0 these biases give step sizes from about 0.018 to 0.31. They keep full
    // float precision, as does the skip array.
    r.dtBias = uniform(512, seed + 5, -4, -1, false);
    r.skip = uniform(512, seed + 6, 0.5f, 1.5f, false);
    return r;
}

// Half values may round differently after float against double arithmetic:
// allow a step of float16 on the rounded outputs, little elsewhere.
void expectClose(const std::vector<float>& got, const std::vector<double>& want, double relative, const char* what) {
    ASSERT_EQ(got.size(), want.size());
    // The error is relative for values above 1 and absolute below, so results near zero do not
    // blow up the ratio.
    double worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        worst = std::max(worst, std::fabs(got[i] - want[i]) / std::max(1.0, std::fabs(want[i])));
    EXPECT_LT(worst, relative) << what;
}

TEST(MambaKernels, MatchTheRecurrencesForBothAxesAndModes) {
    // The first shape has 2 batches of 3 columns, so 6 sequences of length 5; the second has 2
    // batches of 3 rows, so 6 sequences of length 7.
    const SequenceGeometry geometries[] = {
        {2, 5, 3, true},   // time: sequences down each column of each batch
        {2, 3, 7, false},  // frequency: sequences along each row
        {1, 1, 4, true},   // length 1: only the last tap
        {1, 6, 1, false},  // length 1 along frequency
    };
    for (const SequenceGeometry& g : geometries) {
        const Reference ref = makeReference(g, 11);
        // A unit is one sequence in one direction, so the range from 0 to this number covers all
        // the work.
        const std::int64_t units = 2 * g.sequences();
        std::vector<float> conv(static_cast<std::size_t>(2 * g.positions() * kInner));
        mambaConvUnits(ref.xz.data(), ref.convWeight.data(), ref.convBias.data(), conv.data(), g, 0, units);
        expectClose(conv, ref.conv(), 2e-3, "conv");
        for (ReuseMode mode : {ReuseMode::foldShared, ReuseMode::wideScan}) {
            std::vector<float> scan(conv.size());
            mambaScanUnits(ref.xz.data(), ref.aLog.data(), ref.projected.data(), ref.dtWeight.data(), ref.dtBias.data(),
                           conv.data(), ref.skip.data(), scan.data(), g, mode, 0, units);
            // The reference scan gets the kernel's own convolution output, so errors of the first
            // stage are not counted again. The limit of 2e-3 is about two steps of float16 at 1;
            // the wide mode is not rounded and can be held to 1e-5.
            expectClose(scan, ref.scan(conv, mode), mode == ReuseMode::foldShared ? 2e-3 : 1e-5, "scan");
        }
    }
}

TEST(MambaKernels, BackwardConvolutionUsesTheFollowingPositions) {
    // One impulse in the scan input at time 2 of a time sequence of 6: the
    // forward direction sees it at 2..5 (taps 3, 2, 1, 0), the backward at 2..0.
    SequenceGeometry g{1, 6, 1, true};
    std::vector<float> xz(6 * 1024, 0.0f), w(512 * 4), bias(512, 0.0f), out(2 * 6 * kInner);
    // Four different weights, so the output shows which tap met the impulse.
    for (int pd = 0; pd < 512; ++pd)
        for (int k = 0; k < 4; ++k) w[std::size_t(pd * 4 + k)] = float(k + 1);  // w0..w3 = 1..4
    xz[2 * 1024 + 0] = 1.0f;    // forward scan input, channel 0
    xz[2 * 1024 + 512] = 1.0f;  // backward scan input, channel 0
    mambaConvUnits(xz.data(), w.data(), bias.data(), out.data(), g, 0, 2);
    const auto silu = [](float v) { return roundToHalf(v * roundToHalf(float(sigmoid(v)))); };
    for (int t = 0; t < 6; ++t) {
        // Forward, time 2 meets weight 4, time 3 weight 3 and time 5 weight 1. Backward, time 2
        // meets weight 4, time 1 weight 3 and time 0 weight 2.
        const float forward = t >= 2 ? silu(float(4 - (t - 2))) : 0.0f;
        const float backward = t <= 2 ? silu(float(4 - (2 - t))) : 0.0f;
        EXPECT_FLOAT_EQ(out[std::size_t(t * kInner)], forward) << t;
        // The backward half starts after the 6 forward positions.
        EXPECT_FLOAT_EQ(out[std::size_t((6 + t) * kInner)], backward) << t;
    }
}

TEST(MambaKernels, AnyThreadCountGivesTheSameBits) {
    // 9 rows in two directions make 18 units, which 8 threads cannot share evenly.
    const SequenceGeometry g{1, 9, 13, false};
    const Reference ref = makeReference(g, 5);
    const std::int64_t P = g.positions();
    // Runs both stages through the MLX entry points with the given number of threads. The result
    // is read back before the runner is removed, so that work MLX puts off until evaluation still
    // uses it.
    const auto run = [&](int threads) {
        setRaggedRunner(threads);
        const mlx::core::array xz = testing::toArray(ref.xz, {int(P), 1024});
        const mlx::core::array c = mambaConv(xz, testing::toArray(ref.convWeight, {512, 4}),
                                             testing::toArray(ref.convBias, {512}), g, ReuseMode::foldShared);
        const mlx::core::array s = mambaScan(xz, testing::toArray(ref.aLog, {512, 16}),
                                             testing::toArray(ref.projected, {2, int(P), 36}),
                                             testing::toArray(ref.dtWeight, {512, 4}), testing::toArray(ref.dtBias, {512}),
                                             c, testing::toArray(ref.skip, {512}), g, ReuseMode::wideScan);
        std::vector<float> out = testing::readBack(s);
        setUnitRunner(nullptr);
        return out;
    };
    const std::vector<float> one = run(1);
    for (int threads : {3, 8}) {
        const std::vector<float> many = run(threads);
        ASSERT_EQ(many.size(), one.size());
        // Compares bits, not values, so even a change in the order of additions between thread
        // counts would show.
        EXPECT_EQ(std::memcmp(many.data(), one.data(), one.size() * sizeof(float)), 0) << threads;
    }
}

// Both NaN, or the same bits; the count of differences and the first.
std::pair<std::size_t, std::size_t> bitDifferences(const std::vector<float>& got, const std::vector<float>& want) {
    // With no difference, first stays at the size, one past the last index. Zeros of opposite sign
    // count as different. Both vectors must have the same length.
    std::size_t differing = 0, first = got.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool same = std::isnan(want[i]) ? std::isnan(got[i])
                                              : std::bit_cast<std::uint32_t>(got[i]) == std::bit_cast<std::uint32_t>(want[i]);
        if (!same && differing++ == 0) first = i;
    }
    return {differing, first};
}

TEST(MambaKernels, KernelsGiveThePortableLoopsBits) {
    // Whichever kernels this processor runs, they match the portable loops
    // bit for bit (NaN lanes need only be NaN in both), across shapes, both
    // modes, extreme decays and deltas, half overflow, and inputs carrying
    // NaN and infinity.
    struct Case {
        const char* name;
        SequenceGeometry g;
        // The first shift is applied in multiples of 0, 1 and 2 across the decay entries, the
        // second to all step biases; the scale sets the range of the inputs.
        float aLogShift, dtBiasShift, inputScale;
        bool specials;
    };
    const Case cases[] = {
        {"time, ordinary", {2, 37, 3, true}, 0, 0, 1, false},
        {"frequency, ordinary", {1, 4, 29, false}, 0, 0, 1, false},
        {"length 1", {1, 1, 5, true}, 0, 0, 1, false},
        {"decays to subnormal and zero", {1, 9, 2, true}, 4.5f, 6, 1, false},
        {"tiny deltas", {1, 9, 2, false}, -3, -30, 1, false},
        {"large inputs overflow the folded half", {1, 7, 3, true}, -2, 2, 4000, false},
        {"NaN and infinity in the inputs", {1, 11, 2, true}, 0, 0, 1, true},
    };
    for (const Case& c : cases) {
        Reference ref = makeReference(c.g, 23);
        // A shift of 4.5 adds 0, 4.5 or 9 to the logarithms, so neighbouring states decay at rates
        // up to 8100 times their usual ones.
        for (std::size_t i = 0; i < ref.aLog.size(); ++i) ref.aLog[i] += c.aLogShift * float(i % 3);
        // With -30 the biases lie between -34 and -31, and the step sizes shrink to around 1e-14.
        for (float& b : ref.dtBias) b += c.dtBiasShift;
        const std::size_t P = std::size_t(c.g.positions());
        std::vector<float> input = uniform(2 * P * kInner, 29, -c.inputScale, c.inputScale);
        // A scale of 4000 multiplies these by about 63. The products are no longer float16 values,
        // so they are rounded again; with a scale of 1 nothing changes.
        for (float& v : ref.xz) v = roundToHalf(v * std::sqrt(c.inputScale));
        if (c.specials) {
            input[5 * kInner + 3] = NAN;
            input[2 * kInner + 17] = INFINITY;
            ref.xz[3 * 1024 + 40] = NAN;             // a scan input: NaN for four steps
            ref.xz[6 * 1024 + 512 + 9] = -INFINITY;  // a backward scan input
            ref.xz[1 * 1024 + 256 + 2] = INFINITY;   // a gate
            ref.projected[3 * 36 + 1] = NAN;         // a NaN delta
            ref.projected[4 * 36 + 9] = INFINITY;    // an infinite B
            // Entry 40 is state 8 of channel 2, at 16 states a channel.
            ref.aLog[40] = INFINITY;                 // decay -inf
            ref.dtBias[7] = 1e30f;                   // delta +inf
        }
        const std::int64_t units = 2 * c.g.sequences();
        std::vector<float> conv(input.size()), portableConv(input.size());
        mambaConvUnits(ref.xz.data(), ref.convWeight.data(), ref.convBias.data(), conv.data(), c.g, 0, units);
        // Same inputs and same unit range as the call above; the only difference is which loops
        // run.
        mambaConvUnitsPortable(ref.xz.data(), ref.convWeight.data(), ref.convBias.data(), portableConv.data(), c.g, 0, units);
        const auto [convDiffering, convFirst] = bitDifferences(conv, portableConv);
        EXPECT_EQ(convDiffering, 0u) << c.name << ", convolution, first at " << convFirst;
        for (ReuseMode mode : {ReuseMode::foldShared, ReuseMode::wideScan}) {
            // Both scans take the prepared input rather than the convolution's output, so the
            // special values arrive just where they were put.
            std::vector<float> got(input.size()), want(input.size());
            mambaScanUnits(ref.xz.data(), ref.aLog.data(), ref.projected.data(), ref.dtWeight.data(), ref.dtBias.data(),
                           input.data(), ref.skip.data(), got.data(), c.g, mode, 0, units);
            mambaScanUnitsPortable(ref.xz.data(), ref.aLog.data(), ref.projected.data(), ref.dtWeight.data(),
                                   ref.dtBias.data(), input.data(), ref.skip.data(), want.data(), c.g, mode, 0, units);
            const auto [differing, first] = bitDifferences(got, want);
            EXPECT_EQ(differing, 0u) << c.name << ", mode " << int(mode) << ", first at " << first << ": "
                                     << (first < got.size() ? got[first] : 0) << " vs " << (first < got.size() ? want[first] : 0);
            // Two NaNs count as equal, so a result made up mostly of NaN would prove little. More
            // than half must be finite.
            const auto finite = std::count_if(want.begin(), want.end(), [](float v) { return std::isfinite(v); });
            EXPECT_GT(std::size_t(finite), got.size() / 2) << c.name;
        }
    }
}

TEST(InstanceNorm, RowsGiveThePortableLoopsBits) {
    // Ordinary values and the awkward ones (NaN, infinities, values beyond
    // the half range, subnormal halves), in both precisions.
    const std::size_t positions = 37, channels = 64;
    std::vector<float> in = uniform(positions * channels, 41, -3, 3, false);
    const float specials[] = {NAN, INFINITY, -INFINITY, 70000.0f, -70000.0f, 3e-6f, -3e-6f, 0.0f, -0.0f};
    // Steps of 97 in rows of 64 channels put each special value into a different row and channel:
    // the second lands in row 1, channel 33.
    for (std::size_t i = 0; i < std::size(specials); ++i) in[i * 97 % in.size()] = specials[i];
    const std::vector<float> mean = uniform(channels, 42, -0.5f, 0.5f, false), scale = uniform(channels, 43, 0.2f, 3, false),
                             weight = uniform(channels, 44, -2, 2), bias = uniform(channels, 45, -0.3f, 0.3f);
    // Covers both the path that rounds to half and the one that keeps floats.
    for (bool half : {true, false}) {
        std::vector<float> got(in.size()), want(in.size());
        normaliseRows(in.data(), got.data(), positions, channels, mean.data(), scale.data(), weight.data(), bias.data(),
                      0.25f, half);
        normaliseRowsPortable(in.data(), want.data(), positions, channels, mean.data(), scale.data(), weight.data(),
                              bias.data(), 0.25f, half);
        const auto [differing, first] = bitDifferences(got, want);
        EXPECT_EQ(differing, 0u) << "half " << half << ", first at " << first;
    }
    // The statistics, added to running sums over a few rows (finite values only:
    // a NaN there is a NaN in both).
    std::vector<float> finite = uniform(positions * channels, 46, -300, 300, false);
    finite[5] = 3e-39f;  // a subnormal float
    // The totals start above zero because the functions must add to what is there, not replace it;
    // the three rounds below build on one another.
    std::vector<double> sums(channels, 0.25), sumsWant = sums, squares(channels, 0.5), squaresWant = squares;
    for (int row = 0; row < 3; ++row) {
        addRowSums(finite.data(), positions, channels, sums.data());
        addRowSumsPortable(finite.data(), positions, channels, sumsWant.data());
        addRowSquares(finite.data(), positions, channels, mean.data(), squares.data());
        addRowSquaresPortable(finite.data(), positions, channels, mean.data(), squaresWant.data());
    }
    // Equal bits require that both versions add up in the same order, since rounding depends on
    // it.
    EXPECT_EQ(std::memcmp(sums.data(), sumsWant.data(), channels * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(squares.data(), squaresWant.data(), channels * sizeof(double)), 0);
}

TEST(HalfPrecision, RoundsLikeTheHardwareConversionAndTheLibrary) {
    std::mt19937 random(3);
    std::vector<float> values;
    // Random bit patterns rather than random numbers, so that all exponents, subnormals,
    // infinities and NaNs turn up.
    for (int i = 0; i < 200000; ++i) values.push_back(std::bit_cast<float>(std::uint32_t(random())));
    // Edges of the half range: 65504 is the largest finite value, and 65520 lies midway to the
    // next step and rounds to infinity, while 65519.99 still rounds down. 6.1e-5 is just below the
    // smallest normal half, 5.96e-8 is about the smallest subnormal, and 2.98e-8 is just under
    // half of that and becomes 0.
    for (float v : {65504.0f, 65519.99f, 65520.0f, -65520.0f, 6.1e-5f, 5.96e-8f, 2.98e-8f, 0.0f, -0.0f, INFINITY})
        values.push_back(v);
    const std::vector<float> library = testing::readBack(roundToHalf(testing::toArray(values, {int(values.size())})));
    // The vector form (a ragged tail included) where this processor has it:
    // the same bits, a NaN's own among them.
    if (kernelsAvx512Available()) {
        std::vector<float> vector = values;
        // Stopping three short leaves 200007 values, so the last 7 do not fill a vector of 16
        // floats and go through the tail handling.
        roundToHalfAvx512(values.data(), vector.data(), values.size() - 3);
        for (std::size_t i = 0; i + 3 < values.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(vector[i]), std::bit_cast<std::uint32_t>(roundToHalf(values[i])))
                << values[i];
        EXPECT_EQ(std::memcmp(vector.data() + values.size() - 3, values.data() + values.size() - 3, 3 * sizeof(float)), 0);
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        // The compiler's conversion to _Float16 and back is the yardstick for both the scalar
        // function and the library.
        const float expected = float(_Float16(values[i]));
        const float got = roundToHalf(values[i]);
        // The payload of a NaN may differ between the conversions, so here it only has to be a
        // NaN.
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(got) && std::isnan(library[i]));
            continue;
        }
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected)) << values[i];
        ASSERT_EQ(std::bit_cast<std::uint32_t>(library[i]), std::bit_cast<std::uint32_t>(expected)) << values[i];
    }
}

TEST(HalfPrecision, KernelFunctionsStayWithinFloatPrecision) {
    // The ratio gives the relative error. The range runs almost from the smallest normal float to
    // the largest one.
    for (float x = -87.0f; x < 88.5f; x += 0.173f) EXPECT_NEAR(kernelExp(x) / std::exp(double(x)), 1.0, 3e-7) << x;
    // Near 1 the logarithm is close to 0, so the limit is absolute there and relative once the
    // logarithm passes 1.
    for (float x = 1.0f; x < 1e30f; x *= 1.7f) EXPECT_NEAR(kernelLog(x), std::log(double(x)), 3e-7 * std::max(1.0, std::fabs(std::log(double(x)))));
    // The largest float is about e to the 88.7, so 89 overflows. At -104 the result is less than
    // half the smallest subnormal and becomes 0.
    EXPECT_EQ(kernelExp(89.0f), INFINITY);
    EXPECT_EQ(kernelExp(-104.0f), 0.0f);
    EXPECT_TRUE(std::isnan(kernelExp(NAN)));
    // Infinity has to come out as infinity and not turn into NaN on the way.
    EXPECT_EQ(kernelSoftplus(INFINITY), INFINITY);
    EXPECT_NEAR(kernelSoftplus(0.0f), std::log(2.0), 1e-7);
}

}  // namespace
}  // namespace bc::reuse
