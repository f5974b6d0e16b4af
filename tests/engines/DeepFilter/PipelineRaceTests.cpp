// The fast engine's scheduling under ThreadSanitizer: the recurrent layers,
// both passes over blocks and the transforms sharing one pool job, with
// channels of two lengths, stopped part-way, and two calls at once.

#include <gtest/gtest.h>

#include <span>
#include <thread>
#include <vector>

#include "engines/DeepFilter/DeepFilterNet3.h"
#include "engines/DeepFilter/Signals.h"
#include "engines/DeepFilter/SyntheticPack.h"
#include "platform/concurrency/ComputePool.h"

// The array library and BLAS are not instrumented: their own threads'
// synchronisation is invisible here (the weights are made with them once).
extern "C" const char* __tsan_default_suppressions() { return "race:libmlx.so\nrace:libopenblas\n"; }

namespace bc {
namespace {

struct Stop {};

TEST(DeepFilterPipelineRaces, ChannelsOfTwoLengthsAndStopsPartWay) {
    ASSERT_GT(ComputePool::shared().threads(), 1u) << "the pool must have threads to race";
    const DeepFilterNet3 engine(testing::randomPack(11), 37);
    const std::vector<float> left = testing::gaussianNoise(24000 + 5, 1, 0.1f), right = testing::gaussianNoise(24000 + 5, 2, 0.1f);
    const std::vector<float> shorter = testing::gaussianNoise(9600, 3, 0.1f);
    const std::span<const float> channels[] = {left, shorter, right};
    int total = 0;
    const auto whole = engine.processChannels(channels, [&] { ++total; });
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[1].size(), shorter.size());
    // Stops in the first pass, among the recurrent layers and in the second pass.
    for (const int stopAt : {3, total / 2, total - 2}) {
        SCOPED_TRACE(stopAt);
        int call = 0;
        EXPECT_THROW(engine.processChannels(channels, [&] { if (call++ == stopAt) throw Stop{}; }), Stop);
    }
}

TEST(DeepFilterPipelineRaces, TwoCallsOnOneEngineAtOnceGiveTheirOwnResults) {
    // Two windows cleaned at once share the engine and the pool, nothing else.
    const DeepFilterNet3 engine(testing::randomPack(11), 37);
    const std::vector<float> a = testing::gaussianNoise(24000 + 5, 4, 0.1f), b = testing::gaussianNoise(24000 + 5, 5, 0.1f);
    const std::vector<float> c = testing::gaussianNoise(14400, 6, 0.1f);
    const std::span<const float> first[] = {a, b};
    const std::span<const float> second[] = {c, a};
    const auto firstAlone = engine.processChannels(first, neverCancelled);
    const auto secondAlone = engine.processChannels(second, neverCancelled);
    std::vector<std::vector<float>> firstTogether, secondTogether;
    std::thread other([&] { secondTogether = engine.processChannels(second, neverCancelled); });
    firstTogether = engine.processChannels(first, neverCancelled);
    other.join();
    EXPECT_TRUE(firstTogether == firstAlone);
    EXPECT_TRUE(secondTogether == secondAlone);
}

}  // namespace
}  // namespace bc
