#include "Processing/Export/CodecCeiling.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Loudness/LoudnessAccumulator.h"
#include "Processing/Polish/PolishDSP.h"
#include "Processing/Polish/PolishRenderer.h"
#include "containers/Matroska/Matroska.h"
#include "containers/OpusContainer/OpusFile.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"
#include "platform/media/AudioStreamDecoder.h"
#include "platform/media/BackgroundDecoder.h"
#include "platform/media/MediaProbe.h"
#include "platform/media/MediaReadFailure.h"

namespace bc::CodecCeiling {

namespace {

constexpr std::int64_t kBlock = 480'000;
// More than the limiter's look-ahead and release need to settle.
constexpr std::int64_t kEdge = 9'600;
// Blocks limited side by side: a fixed number, so memory stays bounded
// (about 16 MB a stereo group) whatever the core count.
constexpr std::int64_t kBlocksTogether = 4;

// A float CAF/WAV file through the meter, with or without the true peaks.
LoudnessAccumulator metered(const std::filesystem::path& file, bool truePeaks, const CancellationCheck& cancelled) {
    media::AudioFileReader reader(file);
    LoudnessAccumulator meter(std::max(reader.channels(), 1), truePeaks);
    for (std::int64_t at = 0; at < reader.frames(); at += kBlock) {
        if (cancelled) cancelled();
        meter.feed(reader.read(at, std::min(kBlock, reader.frames() - at)));
    }
    return meter;
}

Figures figuresOf(const LoudnessAccumulator& meter) {
    Figures figures;
    figures.integratedLUFS = LoudnessAccumulator::integratedLoudness(meter.segmentEnergy());
    float highest = meter.peakInSegment();
    for (const float p : meter.segmentPeak()) highest = std::max(highest, p);
    figures.truePeakDB = highest > 0.0f ? 20.0 * std::log10(static_cast<double>(highest)) : -200.0;
    return figures;
}

Figures measureThroughFfmpeg(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    const media::MediaProbe probe = media::probeMedia(file);
    for (const auto& stream : probe.streams) {
        if (stream.kind != media::StreamKind::audio || !stream.decodable) continue;
        // Decoding on a thread of its own beside the meter, which takes the
        // decoder's batches as they come: its figures do not depend on how
        // the stream is cut.
        media::BackgroundDecoder decoder(
            std::make_unique<media::AudioStreamDecoder>(file, stream.index, std::max(stream.channels, 1)));
        LoudnessAccumulator meter(decoder.channels(), true);
        media::DecodedAudio block;
        while (decoder.read(block)) {
            if (cancelled) cancelled();
            meter.feed(block.planar);
        }
        return figuresOf(meter);
    }
    throw media::MediaReadFailure("open " + file.string() + ": no decodable audio stream");
}

}  // namespace

Figures measure(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    // Our own float files are read as they are; Ogg Opus and Matroska/WebM
    // through our own decoders into a float file beside them; the rest
    // through FFmpeg.
    std::string extension = file.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".caf" || extension == ".wav") return figuresOf(metered(file, true, cancelled));
    if (Matroska::handles(file)) {
        const auto tracks = Matroska::info(file).audioTracks();
        if (tracks.empty()) throw AudioFailure(AudioFailure::Kind::invalidOutput);
        const fs::TemporaryFolder folder = fs::TemporaryFolder::create("VeskExport-");
        const Matroska::ExtractedAudio extracted = Matroska::extractAudio(file, tracks.front().number, folder.path(), cancelled);
        return extracted.isDecoded48k ? measure(extracted.file, cancelled) : measureThroughFfmpeg(extracted.file, cancelled);
    }
    if (extension == ".opus" || extension == ".ogg") {
        const fs::TemporaryFolder folder = fs::TemporaryFolder::create("VeskExport-");
        OpusFile::decode(file, folder.path() / "decoded.caf", cancelled);
        return measure(folder.path() / "decoded.caf", cancelled);
    }
    return measureThroughFfmpeg(file, cancelled);
}

double codecMarginDB(Codec codec, int bitRate) {
    // What each codec lifts the true peak of polished speech by, measured
    // on speech at -16 LUFS: AAC 0.3 to 0.9 dB at 192 kbit/s, Opus about
    // 0.35 to 0.4 dB from 96 kbit/s; lower rates overshoot more. The margin is the
    // lower part of that: each dB the limiter starts lower takes about
    // 0.4 LU off strongly compressed speech, which the window promised.
    // Noise bursts from silence go much further (about 3 dB for AAC, 2.4 dB
    // for Opus) and take a new encode.
    switch (codec) {
    case Codec::aac:
        return bitRate >= 192'000 ? 0.5 : 1.0;
    case Codec::opus:
        return bitRate >= 96'000 ? 0.4 : 0.7;
    }
    return 0.0;
}

double nextLimit(double limitDB, double decodedPeakDB, double ceilingDB) {
    return limitDB - std::max(decodedPeakDB - ceilingDB, 0.0) - kMarginDB;
}

void limited(const std::filesystem::path& clean, const Limit& limit, const std::function<void(PlanarAudio)>& sink,
             const CancellationCheck& cancelled) {
    media::AudioFileReader reader(clean);
    const std::int64_t frames = reader.frames();
    const auto gain = static_cast<float>(std::pow(10.0, limit.gainDB / 20.0));
    const auto afterGain = static_cast<float>(std::pow(10.0, limit.afterGainDB / 20.0));
    // Each block is limited from its own lead-in, so the blocks of a group
    // are limited side by side; the sink takes them in order, on the caller.
    const std::int64_t groupFrames = kBlock * kBlocksTogether;
    for (std::int64_t first = 0; first < frames; first += groupFrames) {
        std::vector<PlanarAudio> blocks;
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // lead-in to drop, frames to keep
        for (std::int64_t at = first; at < std::min(first + groupFrames, frames); at += kBlock) {
            if (cancelled) cancelled();
            const std::int64_t end = std::min(at + kBlock, frames);
            const std::int64_t from = std::max<std::int64_t>(at - kEdge, 0);
            const std::int64_t to = std::min(end + kEdge, frames);
            blocks.push_back(reader.read(from, to - from));
            spans.emplace_back(at - from, end - at);
        }
        ComputePool::shared().parallelFor(blocks.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                PlanarAudio& block = blocks[b];
                if (limit.gainDB != 0.0)
                    for (auto& channel : block)
                        for (float& v : channel) v *= gain;
                block = PolishDSP::limit(std::move(block), limit.ceilingDB, PolishRenderer::kLimiterRelease);
                const auto [skip, count] = spans[b];
                for (auto& channel : block) {
                    channel.erase(channel.begin(), channel.begin() + skip);
                    channel.resize(static_cast<std::size_t>(count));
                    if (limit.afterGainDB != 0.0)
                        for (float& v : channel) v *= afterGain;
                }
            }
        });
        for (PlanarAudio& block : blocks) sink(std::move(block));
    }
}

void writeLimited(const std::filesystem::path& clean, const Limit& limit, const std::filesystem::path& output,
                  const CancellationCheck& cancelled) {
    const int channels = media::AudioFileReader(clean).channels();
    media::AudioFileWriter writer(output, media::AudioFileType::caf, channels, kProcessingSampleRate);
    limited(clean, limit, [&](PlanarAudio block) { writer.write(block); }, cancelled);
    writer.close();
}

LoudnessKeeper::LoudnessKeeper(std::filesystem::path clean, std::optional<double> targetLUFS, CancellationCheck cancelled)
    : clean_(std::move(clean)), cancelled_(std::move(cancelled)), cleanLUFS_(targetLUFS) {}

Limit LoudnessKeeper::at(double ceilingDB) {
    // Its loudness only: the true peaks are not needed here.
    if (!cleanLUFS_) cleanLUFS_ = LoudnessAccumulator::integratedLoudness(metered(clean_, false, cancelled_).segmentEnergy());
    Limit limit{ceilingDB, 0.0, 0.0};
    if (!(*cleanLUFS_ > -70.0)) return limit;
    const int channels = std::max(media::AudioFileReader(clean_).channels(), 1);
    for (int trial = 0; trial < 2; ++trial) {
        LoudnessAccumulator meter(channels, false);
        limited(clean_, limit, [&](PlanarAudio block) { meter.feed(block); }, cancelled_);
        const double reached = LoudnessAccumulator::integratedLoudness(meter.segmentEnergy());
        if (!(reached > -70.0)) break;
        limit.gainDB = std::clamp(limit.gainDB + (*cleanLUFS_ - reached), 0.0, 6.0);
    }
    return limit;
}

Outcome hold(double ceilingDB, double firstLimitDB, const Steps& steps, const CancellationCheck& cancelled) {
    Outcome best{0, steps.decodedPeak(0), true, std::nullopt};
    if (best.peakDB <= ceilingDB) return best;
    Limit last{firstLimitDB, 0.0, 0.0};
    double lastPeak = best.peakDB;
    for (int encode = 1; encode <= kMaxReencodes; ++encode) {
        if (cancelled) cancelled();
        Limit limit;
        if (encode < kMaxReencodes) {
            // Only the peaks the codec lifts are taken down, with the
            // loudness kept.
            const double lower = nextLimit(last.ceilingDB, lastPeak, ceilingDB);
            limit = steps.keepLoudness ? steps.keepLoudness(lower) : Limit{lower, 0.0, 0.0};
        } else {
            // The lowest try so far, lowered whole by its excess after the
            // limiter: the codec's overshoot scales with what it is given.
            limit = best.limit.value_or(Limit{firstLimitDB, 0.0, 0.0});
            limit.afterGainDB -= best.peakDB - ceilingDB + kMarginDB;
        }
        steps.encode(limit, encode);
        const double peak = steps.decodedPeak(encode);
        if (peak < best.peakDB) {
            steps.drop(best.encode);
            best = Outcome{encode, peak, peak <= ceilingDB, limit};
        } else {
            steps.drop(encode);
        }
        if (best.held) return best;
        last = limit;
        lastPeak = peak;
    }
    return best;
}

}  // namespace bc::CodecCeiling
