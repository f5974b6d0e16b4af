/*
 * Checks how a listening choice turns into one volume for the original and six for the renditions,
 * first as numbers and then as sound. The table test feeds hand-made choices to mixVolumes and
 * compares every volume. The second test measures the energies of two noise signals, passes the
 * resulting volumes to the driver in an offline rig and compares the energy that comes out with
 * cleaning on and off. Both build their input with the choice helper.
 */
#include "BrindlecoveDirect/Playback/VariantMix.h"
#include "PlaybackTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace bc::testing {
namespace {

struct MixCase {
    const char* name;
    playback::MixChoice choice;
    float original;
    // An index of -1 matches none of the six, so all renditions are then expected at 0.
    int rendition;  // the one rendition above 0, or -1
    float volume;
};

// The defaults describe a loaded model with known, equal energies, so loudness matching changes
// nothing until a test passes different ones.
playback::MixChoice choice(SpeechModel model, bool cleaned, float amount = 1, bool match = false, double original = 1,
                 MediaService::PreviewEnergy energy = {1, 1, 1}, bool polished = false) {
    playback::MixChoice c;
    c.cleaned = cleaned;
    c.amount = amount;
    c.matchLoudness = match;
    c.activeModel = model;
    c.playsPolished = polished;
    c.activeLoaded = true;
    c.hasEnergy = true;
    c.energy = energy;
    c.originalEnergy = original;
    return c;
}

TEST(VariantMix, GainsFollowTheChoiceAndTheEnergies) {
    const double nan = std::nan("");
    playback::MixChoice unloaded = choice(SpeechModel::studio, true);
    unloaded.activeLoaded = false;
    // Original energy 4 against 1 would call for a correction; without known energies the volumes
    // must stay as they are.
    playback::MixChoice noEnergy = choice(SpeechModel::studio, true, 1, true, 4);
    noEnergy.hasEnergy = false;
    // The export's gain on the polished blend: heard as exported, unless
    // loudness matching sets the level or the plain rendition plays.
    playback::MixChoice exportGain = choice(SpeechModel::fast, true, 0.5f, false, 1, {1, 1, 1}, true);
    // Fast at 0.5 plays both parts at 0.5, and the gain of 2 applies to the whole blend, so each
    // is expected at 1.
    exportGain.polishGain = 2;
    playback::MixChoice exportGainMatched = exportGain;
    exportGainMatched.matchLoudness = true;
    playback::MixChoice exportGainUnpolished = exportGain;
    exportGainUnpolished.playsPolished = false;
    // Studio ignores the amount, while fast at 0.3 mixes 0.7 of the original with 0.3 of the
    // rendition. Matching lowers the louder side by the root of the energy ratio: with 4 against 1
    // the original plays at 0.5, and the quieter side is not raised. Energies of 0 or not-a-number
    // leave the volumes alone. Plain and polished renditions have neighbouring indices, 0 and 1
    // for studio, 4 and 5 for fast.
    const std::vector<MixCase> cases = {
        {"studio, amount ignored", choice(SpeechModel::studio, true, 0.2f), 0, 0, 1},
        {"enhance", choice(SpeechModel::enhance, true, 0.0f), 0, 2, 1},
        {"fast at 0.3", choice(SpeechModel::fast, true, 0.3f), 0.7f, 4, 0.3f},
        {"the original", choice(SpeechModel::fast, false, 0.3f), 1, -1, 0},
        {"polished", choice(SpeechModel::studio, true, 1, false, 1, {1, 1, 1}, true), 0, 1, 1},
        {"a quieter rendition, listening to the original", choice(SpeechModel::studio, false, 1, true, 4, {4, 1, 0}), 0.5f, -1, 0},
        {"a quieter rendition, listening to it", choice(SpeechModel::studio, true, 1, true, 4, {4, 1, 0}), 0, 0, 1},
        {"a louder rendition", choice(SpeechModel::studio, true, 1, true, 1, {1, 4, 0}), 0, 0, 0.5f},
        {"a louder rendition, the original", choice(SpeechModel::studio, false, 1, true, 1, {1, 4, 0}), 1, -1, 0},
        {"all energies 0", choice(SpeechModel::studio, true, 1, true, 0, {0, 0, 0}), 0, 0, 1},
        {"not-a-number energy", choice(SpeechModel::fast, true, 0.5f, true, 1, {1, nan, 0}), 0.5f, 4, 0.5f},
        {"no energy known", noEnergy, 0, 0, 1},
        {"active model not loaded", unloaded, 0, -1, 0},
        {"polished at the export's gain", exportGain, 1, 5, 1},
        {"the export's gain under loudness matching", exportGainMatched, 0.5f, 5, 0.5f},
        {"the export's gain, plain rendition", exportGainUnpolished, 0.5f, 4, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const playback::MixVolumes volumes = mixVolumes(c.choice);
        EXPECT_FLOAT_EQ(volumes.original, c.original);
        for (int index = 0; index < 6; ++index) {
            EXPECT_FLOAT_EQ(volumes.renditions[std::size_t(index)], index == c.rendition ? c.volume : 0.0f) << index;
        }
    }
}

// With loudness matching the driver plays the cleaned mix and the original at
// one energy: measured on the rendered stream, for studio and for fast at 0.3.
TEST(VariantMix, MatchedLoudnessGivesEqualEnergyOnAndOff) {
    const std::int64_t frames = 4 * 48'000;
    // A fixed seed gives the same noise on each run, so the result does not vary from one run to
    // the next.
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> x(static_cast<std::size_t>(frames)), y(static_cast<std::size_t>(frames));
    // Silent edges, so the fades change nothing.
    for (std::int64_t i = 480; i < frames - 480; ++i) {
        x[std::size_t(i)] = noise(random);
        // The second signal contains part of the first, so the cross sum is clearly not 0 and a
        // mix that left it out would miss the tolerance.
        y[std::size_t(i)] = 0.3f * x[std::size_t(i)] + 0.5f * noise(random);
    }
    MediaService::PreviewEnergy energy;
    for (std::int64_t i = 0; i < frames; ++i) {
        energy.original += double(x[std::size_t(i)]) * x[std::size_t(i)];
        energy.cleaned += double(y[std::size_t(i)]) * y[std::size_t(i)];
        // Needed for a blend: at 0.3 its energy is 0.49 of the original's, 0.09 of the cleaned
        // one's and 0.42 of this cross sum.
        energy.cross += double(x[std::size_t(i)]) * y[std::size_t(i)];
    }
    const auto source = [frames](const std::vector<float>& samples) {
        // The samples are captured by reference, so x and y must outlive each source made from
        // them.
        return std::make_shared<ScriptedSource>(frames, 1, [&samples](int, std::int64_t f) { return samples[std::size_t(f)]; });
    };
    for (const auto& [model, amount] : {std::pair{SpeechModel::studio, 1.0f}, std::pair{SpeechModel::fast, 0.3f}}) {
        SCOPED_TRACE(int(model));
        double measured[2] = {0, 0};
        for (int cleaned = 0; cleaned < 2; ++cleaned) {
            // A new rig for each pass keeps the sound of one setting out of the other's sum.
            OfflineRig rig;
            const int index = playback::renditionIndex(model, false);
            runTask(rig.driver.load(source(x), {{index, source(y)}}, [] {}));
            playback::MixChoice c = choice(model, cleaned == 1, amount, true, energy.original, energy);
            const playback::MixVolumes volumes = mixVolumes(c);
            std::map<int, float> gains;
            for (int i = 0; i < 6; ++i) gains[i] = volumes.renditions[std::size_t(i)];
            rig.driver.setVolumes(volumes.original, gains);
            runTask(rig.driver.play(0, [] {}, [] {}));
            // Pumps 4,800 frames, 100 ms, beyond the clip so that a delayed tail is still counted;
            // silence after it adds nothing.
            rig.pump(std::size_t(frames + 4800));
            for (float sample : rig.left()) measured[cleaned] += double(sample) * sample;
        }
        EXPECT_NEAR(measured[1] / measured[0], 1.0, 1e-5);
    }
}

}  // namespace
}  // namespace bc::testing
