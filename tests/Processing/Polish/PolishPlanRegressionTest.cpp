// Analyses, plans and renders must not change when the work is split,
// reordered or vectorised: the digests below were recorded from the plain
// serial code, over inputs that reach every branch of the planning
// (speech, silence, peaks that hold the gain back, one to three channels,
// lengths off the block and segment grid, groups of blocks and a short
// last group). Plans made with the original hold the figures of the
// amount's mix, and keeping the original level normalises to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "PolishTestSupport.h"
#include "Processing/Polish/PolishJson.h"
#include "Processing/Polish/PolishRenderer.h"
#include "Processing/Polish/VoicePolish.h"

namespace bc {
namespace {

// A deterministic voice: syllables of harmonics on a wandering pitch,
// fricative bursts, pauses of varying length and a quiet hiss, built only
// from integer noise and std::sin so it is the same wherever it runs.
struct VoiceLike {
    std::uint32_t state;
    double next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0;
    }
};

PlanarAudio voiceLike(double seconds, int channels, double amplitude, std::uint32_t seed, bool clicks) {
    const auto frames = static_cast<std::size_t>(seconds * 48000.0);
    std::vector<float> voice(frames, 0.0f);
    VoiceLike random{seed};
    std::size_t i = 0;
    double pitch = 140.0;
    while (i < frames) {
        const double kind = random.next();
        if (kind < 0.55) {  // voiced syllable
            const auto length = static_cast<std::size_t>(48000.0 * (0.08 + 0.22 * random.next()));
            pitch = std::clamp(pitch * (0.85 + 0.3 * random.next()), 90.0, 260.0);
            const double loud = amplitude * (0.3 + 0.7 * random.next());
            double phase = 0.0;
            for (std::size_t k = 0; k < length && i + k < frames; ++k) {
                const double envelope =
                    std::sin(3.14159265358979 * static_cast<double>(k) / static_cast<double>(length));
                phase += 2.0 * 3.14159265358979 * pitch / 48000.0;
                double v = 0.0;
                for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
                voice[i + k] = static_cast<float>(loud * envelope * v * 0.5);
            }
            i += length;
        } else if (kind < 0.7) {  // fricative
            const auto length = static_cast<std::size_t>(48000.0 * (0.04 + 0.1 * random.next()));
            double previous = 0.0;
            for (std::size_t k = 0; k < length && i + k < frames; ++k) {
                const double white = random.next() - 0.5;
                voice[i + k] = static_cast<float>(amplitude * 0.6 * (white - previous));
                previous = white;
            }
            i += length;
        } else {  // pause
            i += static_cast<std::size_t>(48000.0 * (0.05 + (kind > 0.97 ? 1.5 : 0.4) * random.next()));
        }
    }
    PlanarAudio audio;
    for (int c = 0; c < channels; ++c) {
        std::vector<float> channel(frames);
        VoiceLike hiss{seed * 7u + static_cast<std::uint32_t>(c) + 1u};
        for (std::size_t k = 0; k < frames; ++k)
            channel[k] =
                voice[k] * (1.0f - 0.1f * static_cast<float>(c)) + static_cast<float>(0.002 * (hiss.next() - 0.5));
        audio.push_back(std::move(channel));
    }
    if (clicks)
        for (std::size_t k = 24'000; k + 1 < frames; k += 96'000)
            for (auto& channel : audio) {
                channel[k] = 0.95f;
                channel[k + 1] = -0.8f;
            }
    return audio;
}

std::uint64_t digest(const void* data, std::size_t size, std::uint64_t h = 1469598103934665603ull) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return h;
}

std::uint64_t digest(const std::string& text) { return digest(text.data(), text.size()); }

// The finished render in the export's 30 s blocks, then a short range off
// the block grid.
std::uint64_t renderDigest(const PolishPlan& plan, AudioBlockSource& cleaned) {
    const PolishRenderer renderer{plan};
    std::uint64_t h = digest("");
    const auto add = [&](std::int64_t start, std::int64_t end) {
        for (const auto& channel : renderer.render(cleaned, start, end, true))
            h = digest(channel.data(), channel.size() * sizeof(float), h);
    };
    for (std::int64_t s = 0; s < plan.frames; s += PolishAnalysis::kBlockFrames)
        add(s, std::min(s + PolishAnalysis::kBlockFrames, plan.frames));
    add(plan.frames / 3, std::min(plan.frames / 3 + 48'017, plan.frames));
    return h;
}

struct Case {
    const char* name;
    double seconds;
    int channels;
    double amplitude;
    std::uint32_t seed;
    bool clicks;
    PolishSettings::Strength strength;
    PolishSettings::Target target;
    bool withOriginal;
    std::uint64_t analysisDigest;
    std::uint64_t planDigest;
    std::uint64_t renderDigest;
};

using S = PolishSettings::Strength;
using T = PolishSettings::Target;

// Digests of the serial planner's JSON (the plan file's second version, its
// own digest included) and of its render.
const Case kCases[] = {
    {"stereo speech over four blocks, with the original", 95.0, 2, 0.3, 1, false, S::standard, T::podcast, true,
     0xffd258fbe353d2a0ull, 0x906fe0066224dffeull, 0x80151619549fdcb5ull},
    {"mono off the segment grid", 47.3 + 17.0 / 48000.0, 1, 0.25, 2, false, S::strong, T::broadcast, false,
     0x15691036071209f3ull, 0x1749f902c7da0c7dull, 0x6b8ee36d2b340c09ull},
    {"three channels", 33.0, 3, 0.4, 3, false, S::light, T::video, true, 0x53c52828239bd3c7ull, 0xe6cd78547301570full,
     0xd341f570d7ae07e6ull},
    {"loud stereo held at the ceiling", 40.0, 2, 0.9, 4, false, S::standard, T::podcast, false, 0xe5d033a6cc9488a6ull,
     0xd63980fe67bad785ull, 0x56c2a2bc8ae0d627ull},
    {"quiet stereo without a target", 61.0, 2, 0.01, 5, false, S::light, T::keepLevel, true, 0x16f490994abbdb95ull,
     0x1d3d380792f483d2ull, 0xe8e69763ceaa3589ull},
    {"a quarter second", 0.25, 2, 0.3, 6, false, S::standard, T::podcast, true, 0x5d3a41d1bc3446ebull,
     0x5a365f3769f768b7ull, 0x78a2fee4ca3d8aa3ull},
    {"quiet speech with clicks: peaks hold the gain back", 50.0, 2, 0.08, 8, true, S::strong, T::video, true,
     0x44120531db86a09bull, 0x91aa6c68be07209full, 0x31e409a507511fceull},
    {"hiss only", 12.0, 2, 0.0, 9, false, S::standard, T::podcast, false, 0x761ca45a15c066beull, 0x5cfd17f42995294dull,
     0xd95a93d5f4c39698ull},
    {"mono over nine blocks: a full group and a short one", 250.0, 1, 0.3, 7, false, S::light, T::podcast, false,
     0xe56de182d439c82full, 0x2e588aa6a9abb410ull, 0xf67908f344a3da63ull},
};

TEST(PolishPlanRegression, AnalysesPlansAndRendersEqualThoseOfTheSerialCode) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        test::MemorySource cleaned(voiceLike(c.seconds, c.channels, c.amplitude, c.seed, c.clicks));
        test::MemorySource original(voiceLike(c.seconds, c.channels, c.amplitude * 1.3, c.seed + 100, c.clicks));
        PolishSettings settings;
        settings.enabled = true;
        settings.strength = c.strength;
        settings.target = c.target;
        const std::uint64_t analysis = digest(encodePolishAnalysis(PolishAnalysis::analyze(cleaned, nullptr)));
        const PolishPlan plan =
            VoicePolish::plan(cleaned, c.withOriginal ? &original : nullptr, std::nullopt, settings, nullptr);
        const std::uint64_t planDigest = digest(encodePolishPlan(plan));
        const std::uint64_t rendered = renderDigest(plan, cleaned);
        EXPECT_EQ(analysis, c.analysisDigest) << std::hex << "analysis digest 0x" << analysis;
        EXPECT_EQ(planDigest, c.planDigest) << std::hex << "plan digest 0x" << planDigest;
        EXPECT_EQ(rendered, c.renderDigest) << std::hex << "render digest 0x" << rendered;
    }
}

}  // namespace
}  // namespace bc
