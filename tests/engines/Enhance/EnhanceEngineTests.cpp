// The Enhance engine over stand-in models: its contracts, the recovery
// ladder, the encoder's windows and blend, the decoder's grid and time base.

#include <cmath>

#include <gtest/gtest.h>

#include "FakeEnhanceModels.h"
#include "engines/Enhance/EnhanceEngine.h"
#include "engines/Enhance/EnhanceFailure.h"

namespace bc {
namespace {

using testing::FakeLog;
using testing::analysisWithTokens;
using testing::holdingDecoder;
using testing::positionEncoder;
namespace mx = mlx::core;

// Silence is enough as input because the expected values come from window positions, not from the
// audio.
const SampleReader zeros = [](std::int64_t from, std::int64_t to) {
    return std::vector<float>(static_cast<std::size_t>(to - from), 0.0f);
};

// The log is shared between the test and the fake models: tests plant failures in it and read back
// the loads and predictions.
EnhanceEngine makeEngine(const std::shared_ptr<FakeLog>& log, testing::FakeCompute encoder = positionEncoder,
                         testing::FakeCompute decoder = holdingDecoder) {
    return EnhanceEngine("v3/encoder.mlmodelc", "v3/decoder.mlmodelc", testing::fakeLoader(log, encoder, decoder));
}

// Only EnhanceFailure is caught; another exception escapes and fails the test by itself.
EnhanceFailure::Kind failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const EnhanceFailure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no EnhanceFailure";
    // Reached only after the failure above is recorded. No test here expects this kind, so the
    // caller's comparison fails as well.
    return EnhanceFailure::Kind::modelUnavailable;
}

TEST(EnhanceEngine, ModelsUnlikeTheirContractsAreDamaged) {
    using modelrt::ElementType;
    using testing::signatureOf;
    const auto encoder = testing::encoderSignature();
    const auto decoder = testing::decoderSignature();
    // Each case breaks one property and keeps the other model valid, so the refusal can only come
    // from that property.
    const struct {
        const char* name;
        modelrt::ModelSignature encoder, decoder;
    } cases[] = {
        {"two encoder inputs",
         signatureOf({{"a", {1, 300, 160}, ElementType::float16}, {"b", {1}, ElementType::float16}}, encoder.outputs),
         decoder},
        {"encoder input [1, 300, 161]", signatureOf({{"a", {1, 300, 161}, ElementType::float16}}, encoder.outputs), decoder},
        {"encoder values of 1,023", encoder.inputs.size() ? signatureOf(encoder.inputs, {{"v", {1, 300, 1023}, ElementType::float32}}) : encoder, decoder},
        {"decoder samples of 65,253", encoder, signatureOf(decoder.inputs, {{"s", {1, 65253}, ElementType::float32}})},
        {"int32 decoder input", encoder, signatureOf({{"v", {1, 1024, 68}, ElementType::int32}}, decoder.outputs)},
        {"int32 encoder output", signatureOf(encoder.inputs, {{"v", {1, 300, 1024}, ElementType::int32}}), decoder},
        {"no outputs", signatureOf(encoder.inputs, {}), decoder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<FakeLog>();
        // Construction alone has to throw: both models are loaded and checked there, before any
        // prediction.
        EXPECT_EQ(failureOf([&] {
                      EnhanceEngine("encoder.mlmodelc", "decoder.mlmodelc",
                                    testing::fakeLoader(log, positionEncoder, holdingDecoder, c.encoder, c.decoder));
                  }),
                  EnhanceFailure::Kind::modelDamaged);
    }
    // An ordinary exception from the loader must come out as the same failure kind as a model of
    // the wrong shape.
    EXPECT_EQ(failureOf([] {
                  EnhanceEngine("encoder.mlmodelc", "decoder.mlmodelc",
                                [](const std::filesystem::path&, modelrt::ComputeUnits) -> std::shared_ptr<EnhancePredictor> {
                                    throw std::runtime_error("no such model");
                                });
              }),
              EnhanceFailure::Kind::modelDamaged);
}

TEST(EnhanceEngine, RecoveryLadderReloadsThenMovesThePartToTheCPU) {
    const std::vector<float> tokens(68 * 1024, 1.0f);
    // Follow "fails twice": the first prediction fails, the reload on the same units fails too,
    // and the reload on the CPU succeeds. That is two reloads but one recovery, since recoveries
    // count calls that were saved. A third failure uses up the ladder, so nothing is counted, yet
    // the part stays on the CPU.
    const struct {
        const char* name;
        int failures;
        bool failReloads;
        bool succeeds;
        std::vector<std::string> reloads;  // of the decoder, after the first load
        bool onCPU;
        int recoveries;
    } cases[] = {
        {"no failure", 0, false, true, {}, false, 0},
        {"fails once", 1, false, true, {"decoder cpuAndGPU"}, false, 1},
        {"fails twice", 2, false, true, {"decoder cpuAndGPU", "decoder cpuOnly"}, true, 1},
        {"fails three times", 3, false, false, {"decoder cpuAndGPU", "decoder cpuOnly"}, true, 0},
        {"reload fails", 1, true, false, {}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<FakeLog>();
        EnhanceEngine engine = makeEngine(log);
        // Set after the engine exists, so the two loads of the constructor succeed and only later
        // work meets the failures.
        log->failuresLeft["decoder"] = c.failures;
        log->failReloads = c.failReloads;
        if (c.succeeds) {
            // The result covers 68 tokens of 960 samples each.
            EXPECT_EQ(engine.decode(tokens).size(), 65'280u);
        } else {
            EXPECT_EQ(failureOf([&] { engine.decode(tokens); }),
                      c.failReloads ? EnhanceFailure::Kind::modelDamaged : EnhanceFailure::Kind::invalidOutput);
        }
        // The constructor loads the encoder first and then the decoder; reloads follow in the
        // order they happen. A reload that fails leaves no entry.
        std::vector<std::string> expected{"encoder cpuAndGPU", "decoder cpuAndGPU"};
        expected.insert(expected.end(), c.reloads.begin(), c.reloads.end());
        EXPECT_EQ(log->loads, expected);
        EXPECT_EQ(engine.isOnCPU(EnhanceEngine::Part::decoder), c.onCPU);
        EXPECT_FALSE(engine.isOnCPU(EnhanceEngine::Part::encoder));
        EXPECT_EQ(engine.recoveries(), c.recoveries);
        EXPECT_EQ(log->predictions["encoder"], 0);
    }

    // Once on the CPU, a part's later reloads stay there; the other part keeps its units.
    auto log = std::make_shared<FakeLog>();
    EnhanceEngine engine = makeEngine(log);
    // The first decode climbs to the CPU with two reloads, the second reloads once on the CPU, and
    // the encoder reloads once on its own units. With the constructor's two loads that makes six
    // entries, and three calls were saved.
    log->failuresLeft["decoder"] = 2;
    engine.decode(tokens);
    log->failuresLeft["decoder"] = 1;
    log->failuresLeft["encoder"] = 1;
    engine.decode(tokens);
    EnhanceEngine::EncoderCache cache;
    engine.encode(0, 68, analysisWithTokens(100, 1.0f), zeros, cache);
    EXPECT_EQ(log->loads, (std::vector<std::string>{"encoder cpuAndGPU", "decoder cpuAndGPU", "decoder cpuAndGPU",
                                                    "decoder cpuOnly", "decoder cpuOnly", "encoder cpuAndGPU"}));
    EXPECT_EQ(engine.recoveries(), 3);
}

// The blended window position of `token`: windows every 150 tokens plus one
// ending at the last token, sin² ramps, full weight at the outer halves.
double blendedPosition(std::int64_t tokens, std::int64_t token) {
    std::vector<std::int64_t> starts;
    // Needs at least 300 tokens, or there would be no last start to look at. For 451 tokens the
    // loop gives 0 and 150, and the extra window starts at 151.
    for (std::int64_t l = 0; l + 300 <= tokens; l += 150) starts.push_back(l);
    if (starts.back() != tokens - 300) starts.push_back(tokens - 300);
    double sum = 0, weights = 0;
    for (std::size_t w = 0; w < starts.size(); ++w) {
        const std::int64_t d = token - starts[w];
        if (d < 0 || d >= 300) continue;
        // Counting from d + 1 over 301 keeps the weight above zero at both ends and symmetric:
        // positions 149 and 150 weigh the same.
        double weight = std::pow(std::sin(M_PI * (d + 1) / 301.0), 2);
        if ((w == 0 && d < 150) || (w + 1 == starts.size() && d >= 150)) weight = 1;
        sum += weight * d;
        weights += weight;
    }
    // Each token from 0 to tokens - 1 lies in at least one window, so the divisor is never zero.
    return sum / weights;
}

// For 301 tokens the windows start at 0 and 1. Token 150 is at position 150 in the first and 149
// in the second, with equal weights, which gives the 149.5 in the table.
TEST(EnhanceEngine, EncoderWindowsBlendAndArePredictedOncePerCall) {
    const struct {
        std::int64_t tokens;
        int windows;
        std::vector<std::pair<std::int64_t, float>> exact;  // token, blended window position
    } cases[] = {
        {300, 1, {{0, 0.0f}, {150, 150.0f}, {299, 299.0f}}},
        {301, 2, {{0, 0.0f}, {150, 149.5f}, {300, 299.0f}}},
        {451, 3, {{149, 149.0f}, {300, 149.5f}, {450, 299.0f}}},
        {900, 5, {{0, 0.0f}, {899, 299.0f}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokens);
        auto log = std::make_shared<FakeLog>();
        EnhanceEngine engine = makeEngine(log);
        const EnhanceAnalysis analysis = analysisWithTokens(c.tokens, 1.0f);
        EnhanceEngine::EncoderCache cache;
        const std::vector<float> values = engine.encode(0, c.tokens, analysis, zeros, cache);
        ASSERT_EQ(values.size(), static_cast<std::size_t>(c.tokens) * 1024);
        // The fake encoder answers each token with its position in the window, so the blended
        // values show directly which windows were mixed and how. The exact table also guards
        // against an error shared by the engine and blendedPosition.
        for (const auto& [token, position] : c.exact) EXPECT_NEAR(values[token * 1024], position, 1e-4) << token;
        for (std::int64_t token = 0; token < c.tokens; ++token) {
            ASSERT_NEAR(values[token * 1024], blendedPosition(c.tokens, token), 1e-3) << token;
            // The first and last of a token's 1,024 values must match, since one weight applies to
            // the whole row.
            ASSERT_EQ(values[token * 1024], values[token * 1024 + 1023]);
        }
        // 900 tokens need windows at 0, 150, 300, 450 and 600, hence five predictions.
        EXPECT_EQ(log->predictions["encoder"], c.windows);
        // Asking again from the same cache predicts nothing more.
        engine.encode(c.tokens / 2, c.tokens / 2 + 68, analysis, zeros, cache);
        EXPECT_EQ(log->predictions["encoder"], c.windows);
    }
}

TEST(EnhanceEngine, OutputFollowsTheDecoderLateBy350SamplesAtTheChannelsLevel) {
    // With at most 300 tokens the one encoder window's positions are the tokens
    // themselves, so the holding decoder writes token t over its samples.
    for (const std::int64_t tokens : {60, 250}) {
        SCOPED_TRACE(tokens);
        auto log = std::make_shared<FakeLog>();
        EnhanceEngine engine = makeEngine(log);
        const float gain = 4.0f;
        const EnhanceAnalysis analysis = analysisWithTokens(tokens, gain);
        const std::vector<float> out = engine.process(0, analysis.frames48, analysis, zeros, neverCancelled);
        ASSERT_EQ(out.size(), static_cast<std::size_t>(analysis.frames48));
        // Output sample s is decoder sample s + 350, divided by the channel's gain. Sample 609
        // gives 959 / 960 = 0, and sample 610 is the first of token 1, so it reads 1 / 4 = 0.25.
        // Quarters are exact in float, which allows the strict comparison.
        for (std::int64_t s = 0; s < analysis.frames48; ++s)
            ASSERT_EQ(out[s], static_cast<float>((s + 350) / 960) / gain) << s;
        EXPECT_EQ(log->predictions["encoder"], 1);
        // Copied before the partial calls below, which raise the count further.
        const int decoderWindows = log->predictions["decoder"];
        // Windows advance by 42,240 samples, or 44 tokens; adding 42,239 rounds the division up.
        // The 350 samples of delay count towards the length to be decoded.
        EXPECT_EQ(decoderWindows, tokens < 68 ? 1 : static_cast<int>((analysis.frames48 + 350 + 42239) / 42240));

        // Any range gives the same samples as the full pass.
        for (const auto& [start, end] : {std::pair<std::int64_t, std::int64_t>{0, 1}, {609, 611}, {42'000, 43'000},
                                         {analysis.frames48 - 1, analysis.frames48}}) {
            if (end > analysis.frames48) continue;
            const std::vector<float> part = engine.process(start, end, analysis, zeros, neverCancelled);
            ASSERT_EQ(part.size(), static_cast<std::size_t>(end - start));
            // The range from 609 to 611 straddles the change from token 0 to token 1, where a
            // shift by a single sample would show.
            for (std::int64_t k = 0; k < end - start; ++k) EXPECT_EQ(part[k], out[start + k]) << start + k;
        }
    }
}

TEST(EnhanceEngine, SilenceBadRangesAndBadResults) {
    auto log = std::make_shared<FakeLog>();
    EnhanceEngine engine = makeEngine(log);
    const EnhanceAnalysis silent = analysisWithTokens(100, 0.0f);
    // A gain of zero marks the channel as silent. The answer is zeros of the requested length,
    // 1005 - 5 = 1000, and the check below shows that no model ran for it.
    EXPECT_EQ(engine.process(5, 1005, silent, zeros, neverCancelled), std::vector<float>(1000, 0.0f));
    EXPECT_TRUE(log->predictions.empty());

    const EnhanceAnalysis analysis = analysisWithTokens(100, 1.0f);
    // A negative start, an empty range and an end one past the last sample; the end is exclusive,
    // so frames48 itself is still allowed.
    for (const auto& [start, end] : {std::pair<std::int64_t, std::int64_t>{-1, 10}, {10, 10}, {0, analysis.frames48 + 1}})
        EXPECT_EQ(failureOf([&] { engine.process(start, end, analysis, zeros, neverCancelled); }),
                  EnhanceFailure::Kind::invalidInput);

    EnhanceEngine nanEngine = makeEngine(log, positionEncoder, [](const std::vector<float>& input) {
        mx::array samples = holdingDecoder(input);
        return mx::divide(samples, mx::zeros_like(samples));  // 0/0 and x/0
    });
    EXPECT_EQ(failureOf([&] { nanEngine.process(0, 1000, analysis, zeros, neverCancelled); }),
              EnhanceFailure::Kind::invalidOutput);

    // A cancelled call stops between decoder windows.
    int checks = 0;
    EXPECT_THROW(engine.process(0, analysis.frames48, analysis, zeros,
                                [&] {
                                    // The first check passes and the second throws. The
                                    // cancellation must reach the caller as it is, not turned into
                                    // an EnhanceFailure.
                                    if (++checks == 2) throw CancellationError();
                                }),
                 CancellationError);
}

TEST(EnhanceEngine, ReadsStridedAndHalfPrecisionOutputs) {
    // The decoder answers with a transposed view of a [65254, 1] buffer, in float16.
    const auto strided = [](const std::vector<float>& input) {
        mx::array column = mx::reshape(holdingDecoder(input), {65254, 1});
        // The transpose restores the [1, 65254] shape that the contract asks for. The token
        // numbers, at most 67, are exact in half precision, so the comparison below can be strict.
        return mx::astype(mx::transpose(column, {1, 0}), mx::float16);
    };
    auto log = std::make_shared<FakeLog>();
    modelrt::ModelSignature decoder = testing::decoderSignature();
    // The declared type has to agree with what the fake decoder now returns.
    decoder.outputs.front().type = modelrt::ElementType::float16;
    EnhanceEngine engine("encoder.mlmodelc", "decoder.mlmodelc",
                         testing::fakeLoader(log, positionEncoder, strided, testing::encoderSignature(), decoder));
    std::vector<float> tokens(68 * 1024);
    for (int t = 0; t < 68; ++t) std::fill_n(tokens.begin() + t * 1024, 1024, static_cast<float>(t));
    const std::vector<float> samples = engine.decode(tokens);
    ASSERT_EQ(samples.size(), 65'280u);
    // The decoder yields 65,254 samples, 26 short of 68 * 960 = 65,280; the engine fills the rest
    // with zeros, so token 67 keeps only 934 of its samples.
    for (int s = 0; s < 65'254; ++s) ASSERT_EQ(samples[s], static_cast<float>(s / 960)) << s;
    for (int s = 65'254; s < 65'280; ++s) EXPECT_EQ(samples[s], 0.0f);
}

}  // namespace
}  // namespace bc
