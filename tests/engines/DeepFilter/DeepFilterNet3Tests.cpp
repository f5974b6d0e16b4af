/*
 * Tests the DeepFilterNet3 engine from its weights up to whole signals, and then its building
 * blocks one by one. Weight maps come from synthetic packs: an identity pack whose output must
 * equal its input, and a random pack for comparing runs with each other. Tests of loading alter
 * one tensor and look at the exact failure reported. The layer tests compare the project's own
 * kernels with the MLX library's operations, the standard functions or values worked out by hand.
 */
#include "engines/DeepFilter/DeepFilterNet3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <random>

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/DeepFilter/CpuKernels.h"
#include "engines/DeepFilter/GRU.h"
#include "engines/DeepFilter/Layers.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/ModelVault/ModelVault.h"
#include "engines/DeepFilter/SyntheticPack.h"
#include "engines/ModelVault/SafetensorsImage.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

namespace mx = mlx::core;

// The generator is seeded on every call, so the same arguments give the same signal again.
std::vector<float> noise(std::size_t n, unsigned seed, float scale = 0.3f) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = normal(generator);
    return v;
}

std::vector<float> host(const mx::array& a) {
    // The lock is held until the samples have been copied into the returned vector, because
    // evaluation and the data pointer both belong to the shared MLX runtime.
    std::lock_guard lock(mlxrt::mlxLock());
    // The array may be a strided view or have another type. Reading data() directly is right only
    // once it is float32 and laid out without gaps.
    mx::array c = mx::contiguous(mx::astype(a, mx::float32));
    mx::eval(c);
    return std::vector<float>(c.data<float>(), c.data<float>() + c.size());
}

float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    // A difference in length is reported as a failure, and the comparison then goes on over the
    // common part without reading past the shorter vector.
    EXPECT_EQ(a.size(), b.size());
    float worst = 0.0f;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// Hands back the failure that the constructor threw, so that callers can compare the whole value
// and not just its type.
DeepFilterFailure constructionFailure(const dfn::WeightMap& map) {
    try {
        DeepFilterNet3 engine(map, 500);
    } catch (const DeepFilterFailure& failure) {
        return failure;
    }
    ADD_FAILURE() << "construction succeeded";
    // A value has to be returned even though the test has already failed. This one differs from
    // the missing-weight and shape failures that the callers expect.
    return DeepFilterFailure::nonFiniteOutput();
}

TEST(DeepFilterNet3Loading, RefusesMissingMisshapenAndHalfPrecisionTensors) {
    const dfn::WeightMap good = testing::identityPack();
    {
        dfn::WeightMap map = good;
        map.erase("enc.df_fc_emb.0.weight");
        const DeepFilterFailure failure = constructionFailure(map);
        EXPECT_EQ(failure, DeepFilterFailure::missingWeight("enc.df_fc_emb.0.weight"));
        EXPECT_STREQ(failure.what(), "The Fast model weights are missing \u201C" "enc.df_fc_emb.0.weight" "\u201D.");
    }
    {
        dfn::WeightMap map = good;
        map.erase("erb_dec.conv0_out.1.running_var");
        EXPECT_EQ(constructionFailure(map), DeepFilterFailure::missingWeight("erb_dec.conv0_out.1.running_var"));
    }
    struct Case {
        const char* name;
        mx::array replacement;
    };
    // Covers a wrong axis length, half precision in the right shape, and an extra axis of 1. The
    // 256x768 tensor holds as many elements as the expected 768x256, so a check of the element
    // count would let it through.
    const std::vector<Case> cases = {
        {"erb_fb", mx::zeros({481, 31}, mx::float32)},
        {"erb_fb", mx::zeros({481, 32}, mx::float16)},
        {"erb_fb", mx::zeros({481, 32, 1}, mx::float32)},
        {"enc.emb_gru.gru.weight_hh_l0", mx::zeros({256, 768}, mx::float32)},
        {"df_dec.df_convp.1.weight", mx::zeros({10, 32, 5, 1}, mx::float16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh copy of the good map, so each case holds a single fault.
        dfn::WeightMap map = good;
        map.insert_or_assign(c.name, c.replacement);
        const DeepFilterFailure failure = constructionFailure(map);
        EXPECT_EQ(failure, DeepFilterFailure::unexpectedShape(c.name));
        EXPECT_EQ(failure.description(),
                  std::string("The Fast model weights have an unexpected shape for \u201C") + c.name + "\u201D.");
    }
    // The first faulty tensor in load order is the one reported.
    dfn::WeightMap map = good;
    // This tensor is erased first and its name also sorts first, yet the other one must be
    // reported. That rules out both the order of erasing and the alphabetical order.
    map.erase("df_dec.df_skip.weight");
    map.erase("enc.erb_conv1.0.weight");
    EXPECT_EQ(constructionFailure(map), DeepFilterFailure::missingWeight("enc.erb_conv1.0.weight"));
    // Extra tensors are ignored.
    map = good;
    map.insert_or_assign("enc.lsnr_fc.0.weight", mx::zeros({1, 512}, mx::float32));
    EXPECT_NO_THROW(DeepFilterNet3(map, 8));
}

TEST(DeepFilterNet3Processing, IdentityPackReturnsTheInput) {
    const DeepFilterNet3 engine(testing::identityPack(), 37);
    // The lengths are an empty signal, a single sample, 480 samples, and one long enough to need
    // several slabs of 37 frames.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{480}, std::size_t{48000}}) {
        SCOPED_TRACE(n);
        const std::vector<float> input = noise(n, 7);
        int checks = 0;
        const std::vector<float> output = engine.process(input, [&] { ++checks; });
        ASSERT_EQ(output.size(), n);
        EXPECT_LE(maxDifference(output, input), 1e-5f);
        // An empty input returns before the first cancellation check.
        if (n == 0) {
            EXPECT_EQ(checks, 0);
        }
    }
    // Digital silence stays silent (the level floor keeps the features finite).
    const std::vector<float> silence(4800, 0.0f);
    // Compared for exact equality, without a tolerance.
    EXPECT_EQ(engine.process(silence, neverCancelled), silence);
}

// Takes the route of a real weight file: the tensors become a safetensors image, which is sealed,
// written to disk and loaded back through the vault.
TEST(DeepFilterNet3Processing, ASealedIdentityPackLoadsThroughTheVault) {
    std::map<std::string, testing::TensorImage> tensors;
    for (const auto& [name, array] : testing::identityPack()) {
        tensors.emplace(name, testing::float32Tensor(std::vector<std::int64_t>(array.shape().begin(), array.shape().end()), host(array)));
    }
    const std::vector<std::uint8_t> image = testing::safetensorsImage(tensors);
    const fs::TemporaryFolder folder = fs::TemporaryFolder::create("DeepFilterPack-");
    const auto pack = folder.path() / "fast.pack";
    const std::vector<std::uint8_t> sealed = ModelVault::seal(image);
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the pack is loaded.
    std::ofstream(pack, std::ios::binary).write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    // The expected digest is that of the plain image, not of the sealed file.
    const DeepFilterNet3 engine(ModelVault::loadArrays(pack, crypto::sha256Hex(image)), 500);
    const std::vector<float> input = noise(4800, 9);
    EXPECT_LE(maxDifference(engine.process(input, neverCancelled), input), 1e-5f);
}

// The engine works through the signal in slabs of frames, and where the slabs are cut must not be
// audible. A run with slabs of 500 frames is the reference for shorter ones.
TEST(DeepFilterNet3Processing, OutputDoesNotDependOnTheSlabLength) {
    const dfn::WeightMap pack = testing::randomPack(11);
    const std::vector<float> input = noise(48000 + 123, 3, 0.1f);
    const std::vector<float> reference = DeepFilterNet3(pack, 500).process(input, neverCancelled);
    ASSERT_EQ(reference.size(), input.size());
    float energy = 0.0f;
    for (float v : reference) energy += v * v;
    // Guards against an empty success, since silent outputs would agree for every slab length.
    ASSERT_GT(energy, 1e-6f) << "the random network should not be silent";
    for (int slab : {-3, 8, 37}) {
        SCOPED_TRACE(slab);
        const DeepFilterNet3 engine(pack, slab);
        // Slab lengths below 8 are raised to 8, so -3 and 8 give the same setting while 37 is
        // kept.
        EXPECT_EQ(engine.slabFrames(), std::max(slab, 8));
        EXPECT_LE(maxDifference(engine.process(input, neverCancelled), reference), 1e-4f);
    }
}

struct Stop {};

TEST(DeepFilterNet3Processing, CancellationCheckCountAndPropagation) {
    const DeepFilterNet3 engine(testing::identityPack(), 37);
    const std::size_t n = 48000;  // F = 101 frames, 3 slabs
    // In integers this is 48480 / 480 + 1 = 102.
    const int frames = static_cast<int>((n + 480) / 480 + 1);
    // Adding 36 before dividing by 37 rounds up, so (102 + 36) / 37 = 3 slabs.
    const int slabs = (frames + 36) / 37;
    // Two checks for the whole run, two for each slab, and five for each started block of 1024
    // frames: 2 + 6 + 5 = 13.
    const int expected = 2 + 2 * slabs + 5 * ((frames + 1023) / 1024);
    const std::vector<float> input = noise(n, 5);
    int calls = 0;
    engine.process(input, [&] { ++calls; });
    EXPECT_EQ(calls, expected);
    // The same engine is used again after every throw, so a cancelled run must leave nothing
    // behind that changes the next one.
    for (int stopAt = 0; stopAt < expected; ++stopAt) {
        SCOPED_TRACE(stopAt);
        int call = 0;
        EXPECT_THROW(engine.process(input, [&] { if (call++ == stopAt) throw Stop{}; }), Stop);
        EXPECT_EQ(call, stopAt + 1) << "no check may run after the throwing one";
    }
}

TEST(DeepFilterNet3Processing, NonFiniteWeightGivesInvalidAudio) {
    dfn::WeightMap pack = testing::identityPack();
    // The tensor has the right shape and type, so construction accepts it. The NaN values show up
    // only when audio is processed, and must end in a failure instead of being returned as
    // samples.
    pack.insert_or_assign("df_dec.df_out.0.weight", mx::full({16, 16, 60}, std::nanf(""), mx::float32));
    const DeepFilterNet3 engine(pack, 500);
    try {
        engine.process(noise(4800, 1), neverCancelled);
        FAIL() << "processing succeeded";
    } catch (const DeepFilterFailure& failure) {
        EXPECT_EQ(failure, DeepFilterFailure::nonFiniteOutput());
        EXPECT_STREQ(failure.what(), "The Fast model produced invalid audio.");
    }
}

TEST(DeepFilterLayers, ConvolutionsMatchTheLibraryConvolution) {
    mlxrt::initialise();
    struct Case {
        // In the weights below, tT and tF are the kernel's lengths along time and frequency. The
        // stride applies to the frequency axis alone.
        int out, in, tT, tF, stride, groups;
    };
    const std::vector<Case> cases = {
        {64, 1, 3, 3, 1, 1}, {64, 2, 3, 3, 1, 2}, {64, 64, 1, 3, 2, 64}, {64, 64, 1, 3, 1, 64},
        {10, 64, 5, 1, 1, 2}, {1, 64, 1, 3, 1, 1},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.out) + "x" + std::to_string(c.in) + " k" +
                     std::to_string(c.tT) + "x" + std::to_string(c.tF) + " g" + std::to_string(c.groups));
        const int T = 6, F = 16;
        // Each output channel sees in / groups input channels. The second case has 2 / 2 = 1, so
        // its weights are 64 * 3 * 3 * 1 = 576 numbers.
        const std::vector<float> w = noise(static_cast<std::size_t>(c.out) * c.tT * c.tF * (c.in / c.groups), seed++, 1.0f);
        const std::vector<float> x = noise(static_cast<std::size_t>(T) * F * c.in, seed++, 1.0f);
        const mx::array weight(w.data(), {c.out, c.tT, c.tF, c.in / c.groups}, mx::float32);
        const mx::array input(x.data(), {1, T, F, c.in}, mx::float32);
        // The weight is passed in directly, so the reader can stand on an empty map.
        dfn::WeightMap empty;
        dfn::WeightReader reader(empty);
        const dfn::Conv conv = dfn::Conv::make(reader, weight, std::nullopt, c.stride, c.groups);
        // Pads the time axis at the front only, so a frame never depends on later ones. A kernel
        // of 3 frames gets 2 frames of zeros, and 6 input frames give 6 output frames.
        const mx::array padded = dfn::padAxis(input, 1, c.tT - 1, 0);
        // The library call pads frequency by tF / 2 on both sides and time not at all, because the
        // time padding was already added above.
        const mx::array expected =
            mx::conv2d(padded, weight, {1, c.stride}, {0, c.tF / 2}, {1, 1}, c.groups);
        EXPECT_LE(maxDifference(host(conv.forward(input)), host(expected)), 1e-4f);

        // The same convolution fused with a following 1x1 map.
        const std::vector<float> mix = noise(static_cast<std::size_t>(c.out) * c.out, seed++, 1.0f);
        const std::vector<float> shift = noise(static_cast<std::size_t>(c.out), seed++, 1.0f);
        const dfn::Pointwise pointwise{mx::array(mix.data(), {c.out, c.out}, mx::float32),
                                       mx::array(shift.data(), {c.out}, mx::float32)};
        // Fusing folds the 1x1 map into the convolution's own weights. One pass must then give
        // what the two steps give in turn, within a looser bound than the plain convolution.
        const dfn::Conv fused = dfn::Conv::fuse(reader, conv, pointwise);
        EXPECT_LE(maxDifference(host(fused.forward(input)), host(pointwise.forward(conv.forward(input)))), 1e-3f);
    }
}

TEST(DeepFilterLayers, SkipSumKernelMatchesTheLibraryOperations) {
    mlxrt::initialise();
    const std::vector<float> e = noise(3 * 5 * 64, 1, 1.0f), x = noise(3 * 5 * 64, 2, 1.0f);
    const std::vector<float> scale = noise(64, 3, 1.0f), shift = noise(64, 4, 1.0f);
    const mx::array ea(e.data(), {1, 3, 5, 64}, mx::float32), xa(x.data(), {1, 3, 5, 64}, mx::float32);
    const mx::array sa(scale.data(), {64}, mx::float32), ha(shift.data(), {64}, mx::float32);
    // A strided view as the first operand, as the decoder passes it.
    const mx::array view = mx::slice(mx::concatenate({ea, ea}, 1), {0, 1, 0, 0}, {1, 4, 5, 64});
    // The rectifier acts before the second operand is added, so negative values of xa remain in
    // the result.
    const mx::array expected = mx::maximum(view * sa + ha, mx::array(0.0f)) + xa;
    EXPECT_LE(maxDifference(host(dfn::affineRectifiedSum(view, sa, ha, xa)), host(expected)), 1e-6f);
}

TEST(DeepFilterLayers, GRUChecksEvery1024FramesAndStopsAtAThrow) {
    dfn::WeightMap map;
    // The 768 rows are the three gates' 256 units stacked in one tensor. Zero weights are enough
    // here, because the test looks at shapes and check counts only.
    for (const char* name : {"g.weight_ih_l0", "g.weight_hh_l0"}) map.insert_or_assign(name, mx::zeros({768, 256}, mx::float32));
    for (const char* name : {"g.bias_ih_l0", "g.bias_hh_l0"}) map.insert_or_assign(name, mx::zeros({768}, mx::float32));
    dfn::WeightReader reader(map);
    const dfn::GRULayer layer(reader, "g", 0, 256);
    for (int frames : {1, 1024, 1025, 2049}) {
        int calls = 0;
        const mx::array out = layer.run(mx::zeros({frames, 256}, mx::float32), [&] { ++calls; });
        EXPECT_EQ(out.shape(), (mx::Shape{frames, 256}));
        // One check for each started block of 1024 frames: 1024 frames need one, 1025 need two and
        // 2049 need three.
        EXPECT_EQ(calls, (frames + 1023) / 1024) << frames;
    }
    int calls = 0;
    // An uncancelled run of 2049 frames makes three checks. Throwing in the second shows that the
    // third is never reached.
    EXPECT_THROW(layer.run(mx::zeros({2049, 256}, mx::float32), [&] { if (++calls == 2) throw Stop{}; }), Stop);
    EXPECT_EQ(calls, 2);
}

TEST(DeepFilterLayers, GRUFollowsThePyTorchEquations) {
    // One unit's worth of hand-computed recurrence: input weights 1 on input 0
    // for every gate, hidden weights 0.5 on the unit itself.
    dfn::WeightMap map;
    std::vector<float> wi(768 * 256, 0.0f), wh(768 * 256, 0.0f), bi(768, 0.0f), bh(768, 0.0f);
    for (int gate = 0; gate < 3; ++gate) {
        // Row gate * 256 is unit 0 of that gate, and column 0 is input 0. The other units keep
        // zero weights.
        wi[(gate * 256) * 256 + 0] = 1.0f;
        wh[(gate * 256) * 256 + 0] = 0.5f;
        // The bias goes on the hidden side on purpose: in the candidate state it is scaled by the
        // reset gate, which an input-side bias would not be.
        bh[gate * 256] = 0.25f;
    }
    map.insert_or_assign("g.weight_ih_l0", mx::array(wi.data(), {768, 256}, mx::float32));
    map.insert_or_assign("g.weight_hh_l0", mx::array(wh.data(), {768, 256}, mx::float32));
    map.insert_or_assign("g.bias_ih_l0", mx::array(bi.data(), {768}, mx::float32));
    map.insert_or_assign("g.bias_hh_l0", mx::array(bh.data(), {768}, mx::float32));
    dfn::WeightReader reader(map);
    const dfn::GRULayer layer(reader, "g", 0, 256);
    std::vector<float> x(3 * 256, 0.0f);
    const float inputs[3] = {1.0f, -2.0f, 0.5f};
    // Feeds input 0 of each frame and leaves the other 255 inputs at zero.
    for (int t = 0; t < 3; ++t) x[t * 256] = inputs[t];
    const std::vector<float> out = host(layer.run(mx::array(x.data(), {3, 256}, mx::float32), neverCancelled));
    const auto sigmoid = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    double h = 0.0;
    for (int t = 0; t < 3; ++t) {
        const double r = sigmoid(inputs[t] + 0.5 * h + 0.25);
        const double z = sigmoid(inputs[t] + 0.5 * h + 0.25);
        // The reset gate multiplies the finished hidden term, bias included, as PyTorch does, and
        // not the state before its weights are applied.
        const double n = std::tanh(inputs[t] + r * (0.5 * h + 0.25));
        // The update gate z is the share of the old state that is kept. In the first step r and z
        // are sigmoid(1.25), about 0.777, n is tanh(1.194), about 0.832, and h becomes about
        // 0.185.
        h = (1 - z) * n + z * h;
        EXPECT_NEAR(out[t * 256], h, 1e-6) << t;
        // Unit 1 has no weights or biases, so its candidate is tanh(0) and its state stays at
        // zero.
        EXPECT_NEAR(out[t * 256 + 1], 0.0, 1e-7);
    }
}

TEST(DeepFilterLayers, UpsamplingDoublesTheFrequencyAxis) {
    // Pointwise identity: out[2f] = x[f] w1, out[2f + 1] = x[f] w2 + x[f + 1] w0.
    dfn::WeightMap map;
    std::vector<float> taps(64 * 3), eye(64 * 64, 0.0f);
    for (int c = 0; c < 64; ++c) {
        // The first tap depends on the channel, so a mix-up of channels changes the result.
        // Channel 5, the one checked below, has taps 6, 2 and -3.
        taps[c * 3 + 0] = 1.0f + c;
        taps[c * 3 + 1] = 2.0f;
        taps[c * 3 + 2] = -3.0f;
        // An identity matrix makes the 1x1 map pass each channel through unchanged.
        eye[c * 64 + c] = 1.0f;
    }
    map.insert_or_assign("u.0.weight", mx::array(taps.data(), {64, 1, 1, 3}, mx::float32));
    map.insert_or_assign("u.1.weight", mx::array(eye.data(), {64, 64, 1, 1}, mx::float32));
    map.insert_or_assign("u.2.weight", mx::ones({64}, mx::float32));
    map.insert_or_assign("u.2.bias", mx::zeros({64}, mx::float32));
    map.insert_or_assign("u.2.running_mean", mx::zeros({64}, mx::float32));
    // With the usual epsilon of 1e-5 added, the variance is 1. Together with a mean of 0, a scale
    // of 1 and no bias, the normalisation changes nothing.
    map.insert_or_assign("u.2.running_var", mx::full({64}, 1.0f - 1e-5f, mx::float32));
    dfn::WeightReader reader(map);
    const dfn::UpsampleBlock block = dfn::UpsampleBlock::make(reader, "u");
    // Two frequency bins of 64 channels, the first filled with 1 and the second with 10.
    std::vector<float> x(2 * 64);
    for (int c = 0; c < 64; ++c) {
        x[c] = 1.0f;
        x[64 + c] = 10.0f;
    }
    // The shape covers only the first 64 values, so this input is the single bin of ones. Its two
    // outputs are 1 * 2 = 2 and 1 * -3 = -3.
    const std::vector<float> single = host(block.forward(mx::array(x.data(), {1, 1, 1, 64}, mx::float32)));
    ASSERT_EQ(single.size(), 2u * 64);
    EXPECT_NEAR(single[5], 2.0f, 1e-5f);
    EXPECT_NEAR(single[64 + 5], -3.0f, 1e-5f);
    const std::vector<float> two = host(block.forward(mx::array(x.data(), {1, 1, 2, 64}, mx::float32)));
    ASSERT_EQ(two.size(), 4u * 64);
    // The odd output between two bins mixes both: 1 * -3 from the left bin and 10 * 6 from the
    // right one make 57.
    EXPECT_NEAR(two[64 + 5], 1.0f * -3.0f + 10.0f * 6.0f, 1e-4f);
    // The last output has no bin to its right, so only 10 * -3 = -30 remains.
    EXPECT_NEAR(two[3 * 64 + 5], 10.0f * -3.0f, 1e-4f);
}

TEST(DeepFilterLayers, TanhKernelFollowsTheLibraryAndKeepsNonFiniteValues) {
    // Lengths around the vector width (the tail is done apart), and values
    // across the range, beyond the exponential's clamp and not finite.
    const std::vector<float> values = {0.0f, 1e-6f, -3e-4f, 0.25f, -0.7f, 1.0f, 2.5f, -4.0f, 9.0f, -20.0f, 45.0f, -100.0f, 1e30f};
    // The length 13 runs through the whole list, while 8 stops at -4 and 7 at 2.5.
    for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{13}}) {
        std::vector<float> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = values[i % values.size()];
        // The kernel overwrites its argument, so x is kept to compute the expected values.
        std::vector<float> y = x;
        dfn::tanhInPlace(y.data(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], std::tanh(x[i]), 2e-7f) << "x = " << x[i] << ", n = " << n;
    }
    // An ordinary value stands between the NaN and the infinities, to show that they do not
    // disturb their neighbour.
    std::vector<float> bad = {std::nanf(""), 0.5f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    dfn::tanhInPlace(bad.data(), bad.size());
    EXPECT_TRUE(std::isnan(bad[0]));
    EXPECT_NEAR(bad[1], std::tanh(0.5f), 2e-7f);
    // Infinite inputs must land exactly on 1 and -1, without a tolerance.
    EXPECT_EQ(bad[2], 1.0f);
    EXPECT_EQ(bad[3], -1.0f);
}

}  // namespace
}  // namespace bc
