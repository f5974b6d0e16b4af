// The engine on generated models of the real contract: any split of a
// channel into ranges gives exactly the samples of one call over it all.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "engines/Enhance/EnhanceEngine.h"
#include "platform/fs/TemporaryFolder.h"
#include "tools/EnhanceModels/EnhanceModelGenerator.h"

namespace bc {
namespace {

std::vector<float> speechLike(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i)
        values[i] = normal(random) + 0.3f * static_cast<float>(std::sin(0.01 * i) * std::sin(0.0003 * i));
    return values;
}

TEST(EnhanceTinyModels, AnySplitOfAChannelEqualsOneCall) {
    const fs::TemporaryFolder folder = fs::TemporaryFolder::create("EnhanceTinyTest-");
    tools::writeEnhanceRelease(folder.path(), tools::EnhanceModelSize::tiny);
    EnhanceEngine engine(folder.path() / "enhance_encoder.mlxpackage", folder.path() / "enhance_decoder.mlxpackage");

    // 400,000 samples: 467 tokens, three encoder windows; 16,000: one padded decoder window.
    for (const std::int64_t frames : {400'000, 16'000}) {
        SCOPED_TRACE(frames);
        const std::vector<float> x = speechLike(static_cast<std::size_t>(frames), 3);
        const SampleReader read = [&](std::int64_t from, std::int64_t to) {
            return std::vector<float>(x.begin() + from, x.begin() + to);
        };
        const EnhanceAnalysis analysis = engine.analyze(frames, read, neverCancelled);
        const std::vector<float> whole = engine.process(0, frames, analysis, read, neverCancelled);
        ASSERT_EQ(whole.size(), static_cast<std::size_t>(frames));
        double energy = 0;
        for (const float value : whole) energy += double(value) * value;
        EXPECT_GT(energy, 0.0);

        // Cuts at the 44-token grid (42,240 samples, 350 early), beside it, and near the end.
        std::vector<std::int64_t> cuts{0, 1, 42'240 - 350, 42'240 - 349, 84'480 - 351, 150'001, 288'000 - 350,
                                       frames - 961, frames - 1, frames};
        std::erase_if(cuts, [&](std::int64_t cut) { return cut > frames; });
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
            const std::vector<float> part = engine.process(cuts[i], cuts[i + 1], analysis, read, neverCancelled);
            ASSERT_EQ(part.size(), static_cast<std::size_t>(cuts[i + 1] - cuts[i]));
            for (std::int64_t k = 0; k < cuts[i + 1] - cuts[i]; ++k)
                ASSERT_EQ(part[k], whole[cuts[i] + k]) << cuts[i] + k;
        }
    }
}

}  // namespace
}  // namespace bc
