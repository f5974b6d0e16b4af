// Preview energies and snippets, and the export vocabularies.

#include <gtest/gtest.h>

#include <cmath>

#include "ExportFixtures.h"
#include "Processing/Audio/ArrayAudioSource.h"
#include "Processing/Export/AudioExportFormat.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Media/PreviewMeter.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {
namespace {

// Checks the preview's energy totals and snippet reading against audio whose answer is known
// beforehand, then pins the words and bit rates that the export formats and Opus qualities go by.
// The energy test feeds PreviewMeter with sines held in memory. The snippet test prepares a real
// recording, cuts stretches out of its decoded audio with a chosen gain, and hands them back to
// MediaService as if they were the cleaned version. Both expect exact equality where the two sides
// are the same audio, and a specific failure kind where range, length or channels disagree.
PlanarAudio ramp(int channels, std::int64_t frames, float scale) {
    PlanarAudio planar(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames)));
    for (int c = 0; c < channels; ++c)
        for (std::int64_t i = 0; i < frames; ++i)
            planar[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = scale * std::sin(0.01f * static_cast<float>(i) + c);
    return planar;
}

TEST(PreviewMeter, EnergiesOfWholeSources) {
    // Longer than one block of 1,048,576 frames, so the totals span blocks.
    const std::int64_t frames = 1'100'000;
    ArrayAudioSource a(ramp(2, frames, 0.5f)), same(ramp(2, frames, 0.5f)), quiet(ramp(2, frames, 0.0f));
    // Identical input makes the two energies and the cross term sum the same products, so they can
    // be compared exactly, without a tolerance.
    const MediaService::PreviewEnergy equal = PreviewMeter::energy(a, same);
    EXPECT_GT(equal.original, 0);
    EXPECT_EQ(equal.original, equal.cleaned);
    EXPECT_EQ(equal.original, equal.cross);
    const MediaService::PreviewEnergy silent = PreviewMeter::energy(a, quiet);
    EXPECT_EQ(silent.cleaned, 0);
    EXPECT_EQ(silent.cross, 0);
    EXPECT_EQ(silent.original, equal.original);
    // One channel without frames on each side: the totals stay at their zero start, and empty
    // input is not a failure.
    ArrayAudioSource emptyA(PlanarAudio(1)), emptyB(PlanarAudio(1));
    EXPECT_EQ(PreviewMeter::energy(emptyA, emptyB), MediaService::PreviewEnergy{});

    // One frame fewer, or one channel fewer, is refused; the comparison is not cut down to what
    // both sources share.
    ArrayAudioSource shorter(ramp(2, frames - 1, 0.5f)), mono(ramp(1, frames, 0.5f));
    expectAudioFailure(AudioFailure::Kind::invalidOutput, [&] { PreviewMeter::energy(a, shorter); });
    expectAudioFailure(AudioFailure::Kind::invalidOutput, [&] { PreviewMeter::energy(a, mono); });
    // Throwing at the second check needs the check to run again after the first: 1,100,000 frames
    // make one full block of 1,048,576 and a rest of 51,424. A meter that asked once would finish,
    // and the expectation would fail.
    int checks = 0;
    EXPECT_THROW(PreviewMeter::energy(a, same,
                                      [&] {
                                          if (++checks == 2) throw CancellationError();
                                      }),
                 CancellationError);
}

TEST(PreviewMeter, SnippetStretches) {
    MediaService service;
    const auto prepared = service.prepare(stereoSpeechCaf(), std::nullopt);
    const std::int64_t frames = prepared->frames();
    const PlanarAudio original = readAll(prepared->pcm());
    const auto folder = fs::TemporaryFolder::create("snippet-");
    // The start counts frames of the recording, while the written file begins at its own frame 0.
    // A gain of 1 gives a perfect match and 0 gives silence. With n = 0 the file still has its
    // channels but no frames, and the fresh name keeps one cut from overwriting another.
    auto snippetOf = [&](std::int64_t start, std::int64_t n, int channels, float gain) {
        PlanarAudio cut(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c)
            for (std::int64_t i = 0; i < n; ++i)
                cut[static_cast<std::size_t>(c)].push_back(gain * original[static_cast<std::size_t>(c)][static_cast<std::size_t>(start + i)]);
        const auto path = folder.path() / (fs::uuidString() + ".caf");
        writeFloatFile(path, cut, 48000);
        return path;
    };

    // A cleaned snippet equal to the original, up to the last frame.
    const auto same = service.previewSamples(*prepared, snippetOf(frames - 4800, 4800, 2, 1.0f), frames - 4800, frames);
    EXPECT_EQ(same.original, same.cleaned);
    EXPECT_EQ(same.energy.original, same.energy.cleaned);
    EXPECT_EQ(same.energy.original, same.energy.cross);
    // The end is exclusive: 100 to 1100 asks for the 1000 frames the file holds.
    const auto silent = service.previewSamples(*prepared, snippetOf(100, 1000, 2, 0.0f), 100, 1100);
    EXPECT_EQ(silent.energy.cleaned, 0);
    EXPECT_GT(silent.energy.original, 0);
    // An empty stretch is allowed, and the result still lists its channels, each without samples.
    const auto empty = service.previewSamples(*prepared, snippetOf(0, 0, 2, 1.0f), 50, 50);
    EXPECT_TRUE(empty.original.front().empty());

    struct Bad {
        std::int64_t start, end;
        AudioFailure::Kind kind;
    };
    // One file of 1000 frames serves every row. The rows from -1 and up to frames + 1 also span
    // 1000 frames, so only their position can be at fault. The last two rows are valid stretches
    // of 999 and 1001 frames, which the file does not match, hence the other failure kind.
    const auto snippet = snippetOf(0, 1000, 2, 1.0f);
    for (const Bad bad : {Bad{-1, 999, AudioFailure::Kind::invalidSettings}, Bad{600, 500, AudioFailure::Kind::invalidSettings},
                          Bad{0, PreviewMeter::kMaxStretch + 1, AudioFailure::Kind::invalidSettings},
                          Bad{frames - 999, frames + 1, AudioFailure::Kind::invalidSettings},
                          Bad{0, 999, AudioFailure::Kind::invalidOutput}, Bad{0, 1001, AudioFailure::Kind::invalidOutput}}) {
        SCOPED_TRACE(std::to_string(bad.start) + "..." + std::to_string(bad.end));
        expectAudioFailure(bad.kind, [&] { service.previewSamples(*prepared, snippet, bad.start, bad.end); });
    }
    // A mono snippet of a stereo recording has no second channel to read.
    expectAudioFailure(AudioFailure::Kind::invalidOutput, [&] { service.previewSamples(*prepared, snippetOf(0, 1000, 1, 1.0f), 0, 1000); });
}

TEST(ExportVocabulary, FormatsAndOpusQualities) {
    // Compared as a whole list, so the order counts as well as the members.
    EXPECT_EQ(AudioExportFormat::extensions(), (std::vector<std::string>{"wav", "m4a", "opus", "webm"}));
    for (const char* yes : {"opus", "webm"}) EXPECT_TRUE(AudioExportFormat::isOpus(yes));
    // The match is exact: capitals, related containers and the empty string are not Opus.
    for (const char* no : {"wav", "m4a", "ogg", "mka", "WEBM", ""}) EXPECT_FALSE(AudioExportFormat::isOpus(no)) << no;

    struct Row {
        OpusQuality quality;
        const char* raw;
        const char* title;
        int mono, stereo;
    };
    for (const Row row : {Row{OpusQuality::small, "small", "Small", 32000, 48000},
                          Row{OpusQuality::standard, "standard", "Standard", 64000, 96000},
                          Row{OpusQuality::high, "high", "High", 128000, 160000}}) {
        EXPECT_EQ(rawValue(row.quality), row.raw);
        EXPECT_EQ(id(row.quality), row.raw);
        EXPECT_EQ(title(row.quality), row.title);
        EXPECT_EQ(opusQualityFromRawValue(row.raw), row.quality);
        EXPECT_EQ(bitRate(row.quality, 1), row.mono);
        // Channel counts below one take the mono rate, so small gives 32000 for 1, 0 and -3 alike.
        EXPECT_EQ(bitRate(row.quality, 0), row.mono);
        EXPECT_EQ(bitRate(row.quality, -3), row.mono);
        EXPECT_EQ(bitRate(row.quality, 2), row.stereo);
    }
    // Only the lower-case raw value is looked up; the title "Standard" finds nothing.
    for (const char* none : {"Standard", "STANDARD", "", "medium"}) EXPECT_FALSE(opusQualityFromRawValue(none)) << none;
    EXPECT_EQ(kOpusQualityAllCases[0], OpusQuality::small);
    EXPECT_EQ(kOpusQualityAllCases[2], OpusQuality::high);
}

}  // namespace
}  // namespace bc::testing
