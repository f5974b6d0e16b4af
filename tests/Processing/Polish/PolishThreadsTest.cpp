#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>
#include <string>

#include "PolishTestSupport.h"
#include "Processing/Loudness/TruePeak.h"
#include "Processing/Polish/PolishJson.h"
#include "Processing/Polish/VoicePolish.h"
#include "platform/fs/TemporaryFolder.h"
#include "support/ComputeThreadsChild.h"

namespace bc {
namespace {

// Analysis and plan of 4.5 minutes of stereo speech: nine 30 s blocks, so
// both a full group of blocks worked on together and a short last one.
std::string analysisAndPlan() {
    test::MemorySource cleaned(test::noisySpeech(270.0, 2, -30.0, 7.0));
    test::MemorySource original(test::noisySpeech(270.0, 2, -26.0, 11.0));
    const PolishAnalysis analysis = PolishAnalysis::analyze(cleaned, nullptr);
    const PolishPlan plan = VoicePolish::plan(cleaned, &original, std::nullopt, PolishSettings{}, nullptr);
    return encodePolishAnalysis(analysis) + "\n" + encodePolishPlan(plan);
}

TEST(PolishThreads, AnalysisAndPlanAreIdenticalForOneAndEightThreads) {
    if (const auto output = testing::computeThreadsChildOutput()) {
        testing::writeChildOutput(*output, analysisAndPlan());
        return;
    }
    const auto folder = fs::TemporaryFolder::create("PolishThreads-");
    const std::string test = "PolishThreads.AnalysisAndPlanAreIdenticalForOneAndEightThreads";
    const auto one = testing::runWithComputeThreads(test, 1, folder.path() / "one");
    const auto eight = testing::runWithComputeThreads(test, 8, folder.path() / "eight");
    ASSERT_TRUE(one && eight) << "the child runs failed";
    EXPECT_GT(one->size(), 1000u);
    EXPECT_TRUE(*one == *eight) << "one thread and eight threads disagree";
}

TEST(TruePeaks, PiecesOnThePoolEqualTheSampleBySampleSum) {
    // Long enough for many pieces; every output against the plain sum over
    // the taps inside the list, in the same order, so equality is exact.
    // With a gate, only samples within 8 of one at or above it are
    // interpolated: a gate that most samples pass, one that few pass, and
    // one that none does.
    const std::vector<float> x = test::noise(0.3, 6.1, 17);
    const auto& kernel = truePeakKernel();
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    for (const float gate : {0.0f, 0.2f, 0.9f, 10.0f}) {
        SCOPED_TRACE(gate);
        const std::vector<float> peaks = truePeakSamples(x, gate);
        ASSERT_EQ(peaks.size(), x.size());
        std::size_t wrong = 0;
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            bool near = gate == 0.0f;
            for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(j - 8, 0); k <= std::min(j + 8, n - 1); ++k)
                near = near || std::fabs(x[static_cast<std::size_t>(k)]) >= gate;
            float best = std::fabs(x[static_cast<std::size_t>(j)]);
            for (int p = 0; near && p < 3; ++p) {
                float sum = 0.0f;
                for (int m = 0; m < 16; ++m) {
                    const std::ptrdiff_t index = j + 8 - m;
                    if (index < 0 || index >= n) continue;
                    sum += kernel[static_cast<std::size_t>(p + 4 * m)] * x[static_cast<std::size_t>(index)];
                }
                best = std::max(best, std::fabs(sum));
            }
            if (peaks[static_cast<std::size_t>(j)] != best && wrong++ < 5) ADD_FAILURE() << "sample " << j;
        }
        EXPECT_EQ(wrong, 0u);
    }
}

}  // namespace
}  // namespace bc
