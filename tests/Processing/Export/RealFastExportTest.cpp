// The whole road with the build's real fast model (skipped without its pack).

#include <gtest/gtest.h>

#include <cmath>

#include "ExportFixtures.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/MediaExport.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {
namespace {

// Runs a speech recording through the real model and the whole export, once each to WAV, M4A and
// polished Opus, sharing one service and one prepared recording. The first two must keep the frame
// and channel counts, and the WAV is then read back to show that the model's output is finite and
// differs from the input.
TEST(RealFastExport, CleansAndExportsExactly) {
    const std::filesystem::path pack = std::filesystem::path(BRINDLECOVE_BINARY_DIR) / "resources/Models/fast.pack";
    // Both are needed: a digest known to the build and the pack file itself on disk.
    if (SpeechModel::expectedDigest().empty() || !std::filesystem::exists(pack)) GTEST_SKIP() << "this build has no fast pack";
    const auto scratch = fs::TemporaryFolder::create("real-export-");
    EnhancementService::Configuration configuration;
    configuration.stores = EnhancedCache::Location{scratch.path() / "EnhancedAudio", StorageProbe::system()};
    EnhancementService enhancement(std::move(configuration));
    MediaService media;
    const auto prepared = media.prepare(stereoSpeechCaf(), std::nullopt);
    for (const char* name : {"real.wav", "real.m4a", "real-polished.opus"}) {
        ExportSettings settings;
        settings.destination = scratch.path() / name;
        settings.weights = pack;
        settings.amount = 0.5f;
        // The file name decides: only the Opus export is polished.
        settings.polish.enabled = std::string(name).find("polished") != std::string::npos;
        MediaExport(media, enhancement).run(*prepared, settings);
        if (settings.polish.enabled) {
            EXPECT_TRUE(runTool({"opusinfo", settings.destination.string()}));
            continue;
        }
        const AudioInfo info = AudioMedia::info(settings.destination);
        EXPECT_EQ(info.frames, prepared->frames());
        EXPECT_EQ(info.channels, 2);
    }
    // The WAV is compared because AAC's coding error alone could pass for a change made by the
    // model.
    const PlanarAudio cleaned = readAll(scratch.path() / "real.wav");
    const PlanarAudio original = readAll(prepared->pcm());
    for (const auto& channel : cleaned)
        for (float v : channel) ASSERT_TRUE(std::isfinite(v));
    // Cleaning changed the audio (half of it is the model's output).
    EXPECT_GT(maxDifference(cleaned, original), 1e-4f);
}

}  // namespace
}  // namespace bc::testing
