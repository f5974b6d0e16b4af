// The build's real fast engine behind the service: a short noisy recording
// is cleaned into a store and read back (skipped when the build has no pack).

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Store/CleanedAudioSource.h"
#include "StoreTestSupport.h"

namespace bc {
namespace {

TEST(RealFastEngineTest, CleansANoisyRecordingIntoAStoreThatReadsBack) {
    const std::filesystem::path pack = std::filesystem::path(BRINDLECOVE_BINARY_DIR) / "resources/Models/fast.pack";
    if (SpeechModel::expectedDigest().empty() || !std::filesystem::exists(pack))
        GTEST_SKIP() << "this build has no fast pack";
    auto scratch = fs::TemporaryFolder::create("real-fast-test-");
    const auto source = scratch.path() / "original.caf";
    constexpr std::int64_t kFrames = 4 * 48'000;
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> hiss(kFrames);
    for (float& value : hiss) value = noise(random);
    // A voiced tone in the middle second, hiss throughout.
    storetest::writeSource(source, kFrames, 2, [&](int, std::int64_t f) {
        const float tone = (f > 48'000 && f < 144'000) ? 0.2f * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(f) / 48'000.0f) : 0.0f;
        return tone + hiss[static_cast<std::size_t>(f)];
    });

    EnhancementService::Configuration configuration;
    configuration.stores = EnhancedCache::Location{scratch.path() / "EnhancedAudio", StorageProbe::system()};
    EnhancementService service(std::move(configuration));
    service.prepareEnhanced(source, pack, SpeechModel::fast, "REAL", {});

    CleanedAudioSource cleaned("REAL", SpeechModel::fast, kFrames, 2, scratch.path() / "EnhancedAudio");
    const PlanarAudio audio = cleaned.read(0, kFrames);
    ASSERT_EQ(audio.size(), 2u);
    // The hiss-only first second comes out much quieter than it went in.
    double before = 0, after = 0;
    for (std::int64_t f = 4'800; f < 43'200; ++f) {
        before += static_cast<double>(hiss[static_cast<std::size_t>(f)]) * hiss[static_cast<std::size_t>(f)];
        after += static_cast<double>(audio[0][static_cast<std::size_t>(f)]) * audio[0][static_cast<std::size_t>(f)];
    }
    EXPECT_LT(after, before * 0.5);
    EXPECT_EQ(audio[0], audio[1]);  // identical channels in, identical out
}

}  // namespace
}  // namespace bc
