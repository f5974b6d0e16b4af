/*
 * Checks that cleaning several channels in one call gives what cleaning them one by one gives,
 * that a cancellation ends the whole call, and that the thread count does not change a single bit.
 * The tests share one engine with random weights, built on first use. The thread-count test runs
 * itself again in child processes and compares the raw bytes they write.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "engines/DeepFilter/DeepFilterNet3.h"
#include "engines/DeepFilter/Signals.h"
#include "engines/DeepFilter/SyntheticPack.h"
#include "platform/fs/TemporaryFolder.h"
#include "support/ComputeThreadsChild.h"

namespace bc {
namespace {

std::vector<float> noise(std::size_t n, unsigned seed) { return testing::gaussianNoise(n, seed, 0.1f); }
using testing::maxDifference;

// A function-local static, so the weights are made once per process and reused by the tests.
const DeepFilterNet3& randomEngine() {
    static const DeepFilterNet3 engine(testing::randomPack(11), 37);
    return engine;
}

TEST(DeepFilterChannels, ChannelsInOneCallEqualEachChannelCleanedAlone) {
    // Stereo of one length (the recurrent layers advance both as one
    // product), then lengths that differ, with an empty channel among them.
    const std::vector<float> left = noise(48000 + 123, 3), right = noise(48000 + 123, 4);
    const std::vector<float> shorter = noise(9600 + 7, 5), empty;
    const std::vector<std::vector<const std::vector<float>*>> cases = {
        {&left, &right}, {&left, &shorter, &empty, &right}, {&shorter}};
    const DeepFilterNet3& engine = randomEngine();
    for (const auto& channels : cases) {
        SCOPED_TRACE(channels.size());
        // The spans only point into the vectors above, which therefore have to outlive the call.
        std::vector<std::span<const float>> spans;
        for (const auto* channel : channels) spans.emplace_back(*channel);
        const std::vector<std::vector<float>> together = engine.processChannels(spans, neverCancelled);
        ASSERT_EQ(together.size(), channels.size());
        for (std::size_t c = 0; c < channels.size(); ++c) {
            // The reference is the single-channel path. The two paths may round differently, hence
            // a small tolerance instead of equality; an empty channel must come back empty.
            const std::vector<float> alone = engine.process(*channels[c], neverCancelled);
            ASSERT_EQ(together[c].size(), channels[c]->size());
            EXPECT_LE(maxDifference(together[c], alone), 1e-5f) << "channel " << c;
        }
    }
    // Two different channels stay different: nothing leaks between them.
    const std::span<const float> stereo[] = {left, right};
    const auto both = engine.processChannels(stereo, neverCancelled);
    EXPECT_GT(maxDifference(both[0], both[1]), 1e-3f);
}

TEST(DeepFilterChannels, CancellationInsideTheParallelStacksStopsEverything) {
    const std::vector<float> left = noise(48000, 6), right = noise(48000, 7);
    const std::span<const float> stereo[] = {left, right};
    int total = 0;
    // A first run without a stop counts the cancellation checks. The loop then throws at each of
    // them in turn, from the first to the last.
    randomEngine().processChannels(stereo, [&] { ++total; });
    for (int stopAt = 0; stopAt < total; ++stopAt) {
        SCOPED_TRACE(stopAt);
        int call = 0;
        struct Stop {};
        // The counter is a plain int, so the test relies on the checks being made one at a time
        // even when the work is spread over threads.
        EXPECT_THROW(randomEngine().processChannels(stereo, [&] { if (call++ == stopAt) throw Stop{}; }), Stop);
        EXPECT_EQ(call, stopAt + 1) << "no check may run after the throwing one";
    }
}

// Returns the samples as raw bytes, channel after channel, so that a comparison is exact down to
// the last bit.
std::string stereoResultBytes() {
    // Long enough for several blocks of frames and several hand-overs between recurrent layers.
    const std::vector<float> left = noise(6 * 48000 + 11, 8), right = noise(6 * 48000 + 11, 9);
    const std::span<const float> stereo[] = {left, right};
    std::string bytes;
    for (const std::vector<float>& channel : randomEngine().processChannels(stereo, neverCancelled))
        bytes.append(reinterpret_cast<const char*>(channel.data()), channel.size() * sizeof(float));
    return bytes;
}

TEST(DeepFilterChannels, ResultsAreBitIdenticalForAnyPoolSize) {
    // True only in a child process: it writes its result to the given path and returns before it
    // could start children of its own.
    if (const auto output = testing::computeThreadsChildOutput()) {
        testing::writeChildOutput(*output, stereoResultBytes());
        return;
    }
    const auto folder = fs::TemporaryFolder::create("DeepFilterThreads-");
    // The string is this test's own full name and has to follow any renaming, so that the child
    // runs the branch above.
    const auto one = testing::runWithComputeThreads("DeepFilterChannels.ResultsAreBitIdenticalForAnyPoolSize", 1,
                                                    folder.path() / "one");
    const auto eight = testing::runWithComputeThreads("DeepFilterChannels.ResultsAreBitIdenticalForAnyPoolSize", 8,
                                                      folder.path() / "eight");
    ASSERT_TRUE(one && eight) << "the child runs failed";
    // Two empty results would be equal as well and prove nothing.
    EXPECT_FALSE(one->empty());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on failure, about 2.3
    // million bytes each.
    EXPECT_TRUE(*one == *eight) << "one thread and eight threads disagree";
    EXPECT_TRUE(*one == stereoResultBytes()) << "this process's pool disagrees";
}

}  // namespace
}  // namespace bc
