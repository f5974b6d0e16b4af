// Stretches of a real AAC file encoded again and spliced in: the file keeps
// its length and every other packet, a new stretch meets its neighbours
// without a gap, a repeat or a click, its decode in place is the whole
// file's, and the ceiling check that re-encodes only patches around the
// packets over the ceiling holds it on sharp onsets, near it and at the
// clean audio's loudness.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ExportFixtures.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/CodecCeiling.h"
#include "Processing/Export/PatchCeiling.h"
#include "Processing/Loudness/RealFFT.h"
#include "Processing/Polish/FirCorrelator.h"
#include "Processing/Polish/PolishRenderer.h"
#include "Processing/Polish/PolishDSP.h"
#include "Processing/Polish/PolishSettings.h"
#include "containers/OpusContainer/OpusFile.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AacPatchSplicer.h"
#include "platform/media/AudioFile.h"
#include "platform/media/ParallelAacWriter.h"

namespace bc::testing {
namespace {

constexpr int kRate = 48000;
// Three segments of the parallel writer's plan, the last one short.
constexpr std::int64_t kFrames = 100 * kRate;
constexpr std::int64_t kFrame = 1024;

// A stereo float CAF of `frames` frames, each from `sample(at, channel)`.
template <typename Sample>
void writeStereo(const std::filesystem::path& path, Sample sample) {
    media::AudioFileWriter writer(path, media::AudioFileType::caf, 2, kRate);
    constexpr std::int64_t kPiece = 1 << 16;
    for (std::int64_t start = 0; start < kFrames; start += kPiece) {
        const std::int64_t n = std::min(kPiece, kFrames - start);
        PlanarAudio block(2, std::vector<float>(static_cast<std::size_t>(n)));
        for (std::int64_t i = 0; i < n; ++i)
            for (int c = 0; c < 2; ++c) block[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] = sample(start + i, c);
        writer.write(block);
    }
    writer.close();
}

void encodeAac(const std::filesystem::path& clean, const std::filesystem::path& out) {
    media::ParallelAacWriter writer(out, 2, kRate, AudioMedia::kAacBitRate);
    media::AudioFileReader reader(clean);
    for (std::int64_t at = 0; at < reader.frames(); at += 65'536)
        writer.write(reader.read(at, std::min<std::int64_t>(65'536, reader.frames() - at)));
    writer.close();
}

// FFmpeg's own decode of `file`, as float samples.
PlanarAudio ffmpegDecode(const std::filesystem::path& file) {
    const auto wav = file.parent_path() / (file.stem().string() + "-ffmpeg.wav");
    requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file.string(), "-c:a", "pcm_f32le", wav.string()});
    media::AudioFileReader reader(wav);
    return reader.read(0, reader.frames());
}

// The largest difference of a and b over [from, to), each starting at its own sample.
double largest(const PlanarAudio& a, const PlanarAudio& b, std::int64_t from, std::int64_t to, std::int64_t aAt = 0,
               std::int64_t bAt = 0) {
    double most = 0.0;
    for (std::size_t c = 0; c < a.size(); ++c)
        for (std::int64_t i = from; i < to; ++i)
            most = std::max(most, std::abs(static_cast<double>(a[c][static_cast<std::size_t>(i - aAt)]) -
                                           b[c][static_cast<std::size_t>(i - bAt)]));
    return most;
}

TEST(AacPatchSplice, NewStretchesMeetTheirNeighboursWithoutGapRepeatOrClickAndDecodeInPlaceAsTheFile) {
    const auto scratch = fs::TemporaryFolder::create("splice-test-");
    const auto clean = scratch.path() / "clean.caf";
    // Steady tones: the codec's error is small and even, so a step, a
    // misplaced frame or a click at a splice stands far out of it.
    writeStereo(clean, [](std::int64_t at, int c) {
        const double t = static_cast<double>(at) / kRate;
        return static_cast<float>(0.25 * std::sin(2 * M_PI * (c == 0 ? 440.0 : 660.0) * t) + 0.1 * std::sin(2 * M_PI * 1250.0 * t));
    });
    const auto first = scratch.path() / "first.m4a";
    encodeAac(clean, first);

    using Stretch = media::AacPatchSplicer::Stretch;
    const media::AacPatchSplicer splicer(first, kFrames, 2, kRate, AudioMedia::kAacBitRate);
    ASSERT_EQ(splicer.frameSize(), kFrame);
    const std::int64_t packets = splicer.packets();
    // The stream's start, a stretch across one of the writer's segment
    // edges with the short lead-in, one with the long, and the stream's end.
    const std::vector<Stretch> stretches{{0, 40, media::AacPatchSplicer::kShortLeadIn},
                                         {1500, 2600, media::AacPatchSplicer::kShortLeadIn},
                                         {3000, 3040, media::AacPatchSplicer::kLongLeadIn},
                                         {packets - 30, packets, media::AacPatchSplicer::kShortLeadIn}};
    // Each lowered by 6 dB inside its guards, faded in and out.
    const auto lowered = [&](const Stretch& s) {
        return std::pair{s.first == 0 ? 0 : splicer.ownStart(s) + media::AacPatchSplicer::kGuard,
                         s.end == packets ? kFrames : splicer.ownEnd(s) - media::AacPatchSplicer::kGuard};
    };
    const CodecCeiling::Limit limit{0.0, 0.0, -6.0};
    std::vector<std::pair<Stretch, media::AacPatchSplicer::Version>> spliced;
    for (const Stretch& s : stretches)
        spliced.emplace_back(s, splicer.encode(s, CodecCeiling::limitedWithin(clean, limit, {splicer.inputStart(s), splicer.inputEnd(s)},
                                                                                lowered(s))));
    const auto after = scratch.path() / "spliced.m4a";
    splicer.write(after, spliced);

    // The length is the source's, by our reading and as the file states it.
    EXPECT_EQ(AudioMedia::info(after).frames, kFrames);
    EXPECT_EQ(probedDurationTs(after), kFrames);
    // FFmpeg's decoder gives the last packet whole, past the stated end.
    const PlanarAudio oldDecode = ffmpegDecode(first);
    const PlanarAudio newDecode = ffmpegDecode(after);
    ASSERT_EQ(newDecode.front().size(), oldDecode.front().size());
    ASSERT_GE(static_cast<std::int64_t>(newDecode.front().size()), kFrames);

    // What was encoded: the clean audio with the stretches lowered.
    const PlanarAudio source = CodecCeiling::limitedWithin(clean, CodecCeiling::Limit{}, {0, kFrames}, {0, 0});
    PlanarAudio wanted = source;
    for (const Stretch& s : stretches) {
        const auto [from, to] = lowered(s);
        const PlanarAudio part = CodecCeiling::limitedWithin(clean, limit, {from, to}, {from, to});
        for (std::size_t c = 0; c < 2; ++c) std::copy(part[c].begin(), part[c].end(), wanted[c].begin() + from);
    }
    // Between the stretches the packets are the file's: away from their
    // edges the decode is the old file's, sample for sample.
    EXPECT_EQ(largest(oldDecode, newDecode, splicer.ownEnd(stretches[0]) + kFrame, splicer.ownStart(stretches[1]) - kFrame), 0.0);
    EXPECT_EQ(largest(oldDecode, newDecode, splicer.ownEnd(stretches[1]) + kFrame, splicer.ownStart(stretches[2]) - kFrame), 0.0);
    EXPECT_EQ(largest(oldDecode, newDecode, splicer.ownEnd(stretches[2]) + kFrame, splicer.ownStart(stretches[3]) - kFrame), 0.0);
    // The codec's own error on these tones, once its first encoder has settled.
    const double codecError = largest(oldDecode, source, 6 * kRate, kFrames - kFrame);
    EXPECT_LT(codecError, 0.005);
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        SCOPED_TRACE(i);
        const Stretch& s = stretches[i];
        const auto [from, to] = lowered(s);
        // Inside it the new audio in place, aligned to the sample; at the
        // edges and across the fades the codec's error stays what it is
        // anywhere else in the file (a fresh encoder is far off for its
        // first seconds: the one at the stream's start is left out, as the
        // file's own first seconds are).
        // The codec's error at the stream's end is its own, as at its start.
        const std::int64_t inside = s.end == packets ? kFrames - kFrame : to;
        if (s.first > 0) {
            for (const std::int64_t edge : {splicer.ownStart(s), from, inside, splicer.ownEnd(s)}) {
                if (edge >= kFrames - kFrame) continue;
                SCOPED_TRACE(edge);
                const std::int64_t a = std::max<std::int64_t>(edge - 4 * kFrame, 0);
                const std::int64_t b = std::min(edge + 4 * kFrame, kFrames - kFrame);
                EXPECT_LE(largest(newDecode, wanted, a, b), 1.5 * codecError);
            }
            EXPECT_LE(largest(newDecode, wanted, from, inside), 1.5 * codecError);
        }
        // Decoded in place, with the new packets and with the file's own,
        // the samples are those of the whole files.
        for (const bool withNew : {true, false}) {
            SCOPED_TRACE(withNew ? "new" : "old");
            const auto [at, around] = splicer.decodeAround(s, withNew ? spliced[i].second : nullptr);
            const std::int64_t end = at + static_cast<std::int64_t>(around.front().size());
            EXPECT_EQ(at, splicer.outputStart(std::max<std::int64_t>(s.first - 1, 0)));
            EXPECT_EQ(end, std::min(splicer.outputStart(std::min(s.end + 2, packets)), kFrames));
            EXPECT_EQ(largest(around, withNew ? newDecode : oldDecode, at, end, at, 0), 0.0);
        }
    }
    // The check's own decode places a lowered stretch where FFmpeg's does.
    const auto [from, to] = lowered(stretches[1]);
    const auto tiles = CodecCeiling::measureTiles(after, {0, 6 * kRate, from + CodecCeiling::kFadeFrames, to - CodecCeiling::kFadeFrames});
    ASSERT_EQ(tiles.peakDB.size(), 4u);
    EXPECT_NEAR(tiles.peakDB[2], tiles.peakDB[1] - 6.0, 0.05);
    EXPECT_NEAR(tiles.peakDB[3], tiles.peakDB[1], 0.05);
}

// The bench's onsets (noise bursts from near silence), limited as the
// polished render limits them for AAC: in the codec's band they hold the
// ceiling through the codec at the export's own margin, but for a hair in
// a packet or two (the low-pass's transition lies above the encoder's edge,
// so nothing the encoder keeps is taken away). Limited in the whole band,
// or in the band with no margin, they come out well over it; the check
// holds all three.
TEST(AacPatchCeiling, OnsetsHoldTheCeilingThroughTheRealAacAtTheCleanLoudness) {
    const auto scratch = fs::TemporaryFolder::create("patch-ceiling-test-");
    const auto raw = scratch.path() / "raw.caf";
    writeNoiseBursts(raw, kFrames);
    const double ceiling = PolishSettings::defaultCeilingDB;
    const CodecCeiling::Allowance codec = CodecCeiling::allowance(CodecCeiling::Codec::aac, AudioMedia::kAacBitRate, 2);
    struct Case {
        const char* name;
        double bandHz;
        double limitDB;
        bool overFirst;
    };
    const Case cases[] = {
        {"as exported", codec.bandHz, ceiling - codec.marginDB, false},
        {"in the whole band", 0.0, ceiling - codec.marginDB, true},
        {"in the band, at the ceiling", codec.bandHz, ceiling, true},
    };
    std::vector<std::int64_t> overPackets;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clean = scratch.path() / (std::string(c.name) + ".caf");
        CodecCeiling::writeLimited(raw, CodecCeiling::Limit{c.limitDB, 0.0, 0.0, c.bandHz}, clean);
        const auto file = scratch.path() / (std::string(c.name) + ".m4a");
        encodeAac(clean, file);
        const media::AacPatchSplicer splicer(file, kFrames, 2, kRate, AudioMedia::kAacBitRate);
        std::vector<std::int64_t> starts;
        for (std::int64_t k = 0; k < splicer.packets(); ++k) starts.push_back(splicer.outputStart(k));
        const CodecCeiling::TiledFigures first = CodecCeiling::measureTiles(file, starts);
        if (c.overFirst) {
            EXPECT_GT(first.whole.truePeakDB, ceiling + 0.2);
        } else {
            EXPECT_LE(first.whole.truePeakDB, ceiling + 0.05);
        }
        overPackets.push_back(std::count_if(first.peakDB.begin(), first.peakDB.end(), [&](double p) { return p > ceiling; }));

        const PatchCeiling::Outcome outcome =
            PatchCeiling::holdAac(clean, file, scratch.path() / "spliced.m4a", ceiling, c.limitDB, AudioMedia::kAacBitRate);
        std::printf("%s: first %.2f dBTP, over in %lld of %lld packets; kept %.2f dBTP %.2f LUFS; %lld patches, "
                    "%lld encodes (%lld with the long lead-in), %.1f s encoded, %d rounds, %d writes\n",
                    c.name, first.whole.truePeakDB, static_cast<long long>(overPackets.back()),
                    static_cast<long long>(first.peakDB.size()), outcome.peakDB, outcome.integratedLUFS,
                    static_cast<long long>(outcome.patches), static_cast<long long>(outcome.patchEncodes),
                    static_cast<long long>(outcome.longLeadIns), static_cast<double>(outcome.packetsEncoded) * kFrame / kRate,
                    outcome.rounds, outcome.writes);
        EXPECT_TRUE(outcome.held);
        if (c.overFirst) {
            EXPECT_GT(outcome.patches, 0);
        } else {
            EXPECT_LE(outcome.patches, 2);
            EXPECT_LE(overPackets.back(), 2);
        }
        // The file as it decodes, by our meter and by FFmpeg's.
        const CodecCeiling::Figures ours = CodecCeiling::measure(file);
        const FfmpegLoudness theirs = ffmpegLoudness(file);
        EXPECT_NEAR(ours.truePeakDB, outcome.peakDB, 1e-6);
        EXPECT_LE(ours.truePeakDB, ceiling);
        EXPECT_GE(ours.truePeakDB, ceiling - 1.0);
        EXPECT_LE(theirs.truePeakDB, -1.0);
        EXPECT_NEAR(ours.integratedLUFS, CodecCeiling::measure(clean).integratedLUFS, 0.5);
        EXPECT_EQ(AudioMedia::info(file).frames, kFrames);
        EXPECT_EQ(probedDurationTs(file), kFrames);
    }
    // Limited in the whole band, the codec's own band limit lifts the peaks
    // over the ceiling in many packets.
    ASSERT_EQ(overPackets.size(), 3u);
    EXPECT_GE(overPackets[1], 20);
}

constexpr double kBandWidth = 500.0;

// Mean power in each 500 Hz band from 0 to 24 kHz, over 2048-sample frames.
std::vector<double> bandPowers(const PlanarAudio& audio) {
    RealFFT fft(2048);
    std::vector<double> bands(static_cast<std::size_t>(24'000.0 / kBandWidth), 0.0);
    for (const auto& channel : audio)
        for (std::size_t at = 0; at + 2048 <= channel.size(); at += 1024) {
            const auto power = fft.powerSpectrum(std::span<const float>(channel).subspan(at, 2048));
            for (std::size_t k = 0; k < power.size(); ++k) {
                const auto b = static_cast<std::size_t>(static_cast<double>(k) * 48'000.0 / 2048.0 / kBandWidth);
                if (b < bands.size()) bands[b] += power[k];
            }
        }
    return bands;
}

// The band the polish limits in for each codec is the band its encoder is
// set to keep: white noise through the encoder keeps every 500 Hz band
// under it within 0.5 dB (Opus's last band within 1.2 dB) and comes out
// without what lies above it; the
// polish's own low-pass there takes nothing under it.
TEST(CodecAllowance, TheBandLimitedInIsTheBandEachCodecKeeps) {
    const auto scratch = fs::TemporaryFolder::create("codec-band-test-");
    struct Case {
        const char* name;
        CodecCeiling::Codec codec;
        int bitRate;
        int channels;
    };
    const Case cases[] = {
        {"AAC stereo", CodecCeiling::Codec::aac, AudioMedia::kAacBitRate, 2},
        {"AAC mono", CodecCeiling::Codec::aac, AudioMedia::kAacBitRate, 1},
        {"Opus stereo", CodecCeiling::Codec::opus, 96'000, 2},
        {"Opus mono", CodecCeiling::Codec::opus, 64'000, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto noise = scratch.path() / (std::string(c.name) + ".caf");
        {
            std::mt19937 random(5);
            std::normal_distribution<float> normal(0.0f, 0.1f);
            media::AudioFileWriter writer(noise, media::AudioFileType::caf, c.channels, kRate);
            PlanarAudio block(static_cast<std::size_t>(c.channels), std::vector<float>(4 * kRate));
            for (auto& channel : block)
                for (float& v : channel) v = normal(random);
            writer.write(block);
            writer.close();
        }
        const auto decoded = scratch.path() / (std::string(c.name) + "-decoded.caf");
        if (c.codec == CodecCeiling::Codec::aac) {
            const auto file = scratch.path() / (std::string(c.name) + ".m4a");
            AudioMedia::convert(noise, file, true, kRate, neverCancelled);
            AudioMedia::convert(file, decoded, false, kRate, neverCancelled);
        } else {
            const auto file = scratch.path() / (std::string(c.name) + ".opus");
            OpusFile::encode(noise, file, false, c.bitRate, neverCancelled);
            OpusFile::decode(file, decoded, neverCancelled);
        }
        const PlanarAudio in = media::AudioFileReader(noise).read(kRate, 2 * kRate);
        const PlanarAudio out = media::AudioFileReader(decoded).read(kRate, 2 * kRate);
        const double band = CodecCeiling::allowance(c.codec, c.bitRate, c.channels).bandHz;
        const double kept = band > 0.0 ? band : 22'000.0;
        const auto inBands = bandPowers(in);
        const auto outBands = bandPowers(out);
        PlanarAudio polished = in;
        if (band > 0.0) bandLimit(polished, band);
        const auto polishedBands = bandPowers(polished);
        for (std::size_t b = 1; b < inBands.size(); ++b) {
            const double from = static_cast<double>(b) * kBandWidth;
            if (from + kBandWidth > kept) break;
            // Opus codes its last band (15.6 to 20 kHz) as one energy and a
            // shape of few bits: on white noise its upper part comes out up
            // to about 1 dB low (FFmpeg's own libopus encode too).
            const double tolerance = c.codec == CodecCeiling::Codec::opus && from >= 15'500.0 ? 1.2 : 0.5;
            EXPECT_NEAR(10.0 * std::log10(outBands[b] / inBands[b]), 0.0, tolerance) << "encoder, from " << from << " Hz";
            EXPECT_NEAR(10.0 * std::log10(polishedBands[b] / inBands[b]), 0.0, 0.05) << "polish, from " << from << " Hz";
        }
        if (band > 0.0) {
            // Nothing is kept a band past the edge.
            for (std::size_t b = static_cast<std::size_t>((band + 1'000.0) / kBandWidth); b < inBands.size(); ++b)
                EXPECT_LT(10.0 * std::log10(outBands[b] / inBands[b]), -40.0) << b * kBandWidth << " Hz";
        }
    }
}

}  // namespace
}  // namespace bc::testing
