/*
 * Pins down the names, identities and settings of the three speech models, and the chunk layout
 * that ChunkPlan derives from a model and a length in frames. One table fixes exact figures at the
 * lengths where the layout changes; expectTiling() then checks for further lengths that the kept
 * ranges join up. Two older model names must still be read, but they are written back as the
 * current ones.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Processing/Audio/ChunkPlan.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Media/SpeechModelCoding.h"

namespace bc {
namespace {

TEST(SpeechModelTest, RawValuesAndLegacyNames) {
    struct Case {
        const char* text;
        std::optional<SpeechModel::Value> model;
    };
    const Case cases[] = {{"studio", SpeechModel::studio}, {"mossformer", SpeechModel::studio}, {"enhance", SpeechModel::enhance},
                          {"fast", SpeechModel::fast},     {"deepfilternet", SpeechModel::fast}, {"Studio", std::nullopt},
                          {"", std::nullopt},              {"dfn3", std::nullopt},               {"fast ", std::nullopt}};
    // Matching is exact: "Studio" with a capital and "fast " with a space give no model. Presence
    // is compared first, so the values are read only where both sides have one.
    for (const auto& c : cases) {
        const auto model = SpeechModel::fromRawValue(c.text);
        EXPECT_EQ(model.has_value(), c.model.has_value()) << c.text;
        if (model && c.model) {
            EXPECT_EQ(SpeechModel::Value(*model), *c.model) << c.text;
        }
    }
    // Legacy values decode, and re-encode as the current value.
    EXPECT_EQ(nlohmann::json("mossformer").get<SpeechModel>(), SpeechModel::studio);
    EXPECT_EQ(nlohmann::json(nlohmann::json("mossformer").get<SpeechModel>()), nlohmann::json("studio"));
    EXPECT_EQ(nlohmann::json("deepfilternet").get<SpeechModel>(), SpeechModel::fast);
    // An unknown name and a number both end in the json library's own exception type, so a handler
    // for malformed json catches these too.
    EXPECT_THROW(nlohmann::json("dfn3").get<SpeechModel>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json(3).get<SpeechModel>(), nlohmann::json::exception);
}

TEST(SpeechModelTest, PropertiesOfEachModel) {
    const SpeechModel studio = SpeechModel::studio, enhance = SpeechModel::enhance, fast = SpeechModel::fast;
    EXPECT_EQ(SpeechModel::allCases(), (std::array<SpeechModel::Value, 3>{SpeechModel::studio, SpeechModel::enhance, SpeechModel::fast}));
    EXPECT_EQ(studio.modelIdentifier(), "studio-v4");
    EXPECT_EQ(enhance.modelIdentifier(), "enhance-v3");
    EXPECT_EQ(fast.modelIdentifier(), "fast-fp32");
    EXPECT_EQ(studio.resourceName(), "Studio");
    EXPECT_EQ(fast.resourceName(), "fast");
    EXPECT_FALSE(enhance.resourceName());
    EXPECT_EQ(std::string("K") + std::string(fast.cacheSuffix()), "K-dfn3");
    EXPECT_EQ(studio.cacheSuffix(), "-studio4");
    EXPECT_EQ(enhance.cacheSuffix(), "-enhance3");
    EXPECT_EQ(enhance.storeIdentity(), "studio-v3-coreml-eabb192");
    EXPECT_EQ(fast.storeIdentity(), std::string(SpeechModel::expectedDigest()));
    // rfind at position 0 tests for a prefix; the rest of the identity is left open here.
    EXPECT_EQ(studio.storeIdentity().rfind("studio-v4-reuse24-", 0), 0u);
    const auto digest = SpeechModel::expectedDigest();
    EXPECT_TRUE(digest.empty() || digest.size() == 64);
    // Fast passes the amount through, while the other two turn 0.25 into 1, in step with
    // usesAmount() below.
    EXPECT_EQ(fast.effectiveAmount(0.25f), 0.25f);
    EXPECT_EQ(studio.effectiveAmount(0.25f), 1.0f);
    EXPECT_EQ(enhance.effectiveAmount(0.25f), 1.0f);
    EXPECT_TRUE(enhance.isDownloadable());
    EXPECT_FALSE(fast.isDownloadable());
    EXPECT_TRUE(fast.usesAmount());
    EXPECT_FALSE(studio.usesAmount());
    std::unordered_set<SpeechModel> set{studio, enhance, fast, SpeechModel::studio};
    EXPECT_EQ(set.size(), 3u);
}

// The kept ranges of every plan tile [0, frames) without gap or overlap.
void expectTiling(const ChunkPlan& plan) {
    // The first frame that no chunk has claimed yet. Equality with each start rules out gaps and
    // overlaps, and the final comparison catches a plan that stops short or runs over.
    std::int64_t next = 0;
    for (std::int64_t i = 0; i < plan.count; ++i) {
        const FrameRange kept = plan.keptRange(i);
        ASSERT_EQ(kept.start, next) << "chunk " << i;
        ASSERT_LT(kept.start, kept.end) << "chunk " << i;
        // A chunk cannot keep frames past the end of what it reads.
        ASSERT_LE(kept.end, plan.inputRange(i).end);
        next = kept.end;
    }
    EXPECT_EQ(next, plan.frames);
}

TEST(ChunkPlanTest, FiguresOfTheLengthsThatMatter) {
    struct Case {
        SpeechModel::Value model;
        std::int64_t frames;
        ChunkPlan expected;  // frames, window, stride, crop, count
        std::vector<FrameRange> kept;
    };
    // Fills the expected plan field by field, so it does not pass through the constructor under
    // test.
    auto plan = [](std::int64_t f, std::int64_t w, std::int64_t s, std::int64_t c, std::int64_t n) {
        ChunkPlan p;
        p.frames = f, p.window = w, p.stride = s, p.crop = c, p.count = n;
        return p;
    };
    // With fast, 2,880,001 frames need two overlapping chunks. Chunk 0 keeps up to 2,880,000 -
    // 480,000 = 2,400,000; chunk 1 reads from 1,920,000 and keeps from 1,920,000 + 480,000, the
    // same frame. Its kept part can reach 1,920,000 + 2,400,000 = 4,320,000, so one frame more
    // asks for a third chunk. Zero or negative lengths give a plan of zeros.
    const Case cases[] = {
        {SpeechModel::studio, 0, plan(0, 0, 0, 0, 0), {}},
        {SpeechModel::fast, -5, plan(0, 0, 0, 0, 0), {}},
        {SpeechModel::enhance, -5, plan(0, 0, 0, 0, 0), {}},
        {SpeechModel::studio, 1, plan(1, 1, 1, 0, 1), {{0, 1}}},
        {SpeechModel::studio, 2'880'000, plan(2'880'000, 2'880'000, 2'880'000, 0, 1), {{0, 2'880'000}}},
        {SpeechModel::studio, 2'880'001, plan(2'880'001, 2'880'000, 2'880'000, 0, 2), {{0, 2'880'000}, {2'880'000, 2'880'001}}},
        {SpeechModel::enhance, 2'880'001, plan(2'880'001, 2'880'000, 2'880'000, 0, 2), {{0, 2'880'000}, {2'880'000, 2'880'001}}},
        {SpeechModel::fast, 2'880'000, plan(2'880'000, 2'880'000, 2'880'000, 0, 1), {{0, 2'880'000}}},
        {SpeechModel::fast, 2'880'001, plan(2'880'001, 2'880'000, 1'920'000, 480'000, 2), {{0, 2'400'000}, {2'400'000, 2'880'001}}},
        {SpeechModel::fast, 4'320'000, plan(4'320'000, 2'880'000, 1'920'000, 480'000, 2), {{0, 2'400'000}, {2'400'000, 4'320'000}}},
        {SpeechModel::fast, 4'320'001, plan(4'320'001, 2'880'000, 1'920'000, 480'000, 3),
         {{0, 2'400'000}, {2'400'000, 4'320'000}, {4'320'000, 4'320'001}}},
    };
    for (const auto& c : cases) {
        const ChunkPlan actual(c.frames, c.model);
        EXPECT_EQ(actual, c.expected) << SpeechModel(c.model).rawValue() << " " << c.frames;
        for (std::size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(actual.keptRange(static_cast<std::int64_t>(i)), c.kept[i]);
    }
}

TEST(ChunkPlanTest, KeptRangesTileEveryLength) {
    // 6,239,999 and 6,240,001 lie on both sides of the furthest end of fast's third kept range,
    // 2,400,000 + 2 × 1,920,000. The trace names the length, because failures are reported from
    // inside expectTiling().
    for (SpeechModel::Value model : SpeechModel::allCases())
        for (std::int64_t frames : {1LL, 479'999LL, 2'879'999LL, 4'800'000LL, 6'239'999LL, 6'240'001LL, 172'800'017LL}) {
            SCOPED_TRACE(frames);
            expectTiling(ChunkPlan(frames, model));
        }
}

}  // namespace
}  // namespace bc
