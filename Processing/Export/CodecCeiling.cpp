#include "Processing/Export/CodecCeiling.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Loudness/LoudnessAccumulator.h"
#include "Processing/Loudness/TruePeak.h"
#include "Processing/Polish/GainSearch.h"
#include "Processing/Polish/PolishDSP.h"
#include "Processing/Polish/PolishRenderer.h"
#include "containers/Matroska/Matroska.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/OpusPacketCodec.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AacBand.h"
#include "platform/media/AudioFile.h"
#include "platform/media/AudioStreamDecoder.h"
#include "platform/media/BackgroundDecoder.h"
#include "platform/media/MediaProbe.h"
#include "platform/media/MediaReadFailure.h"

namespace bc::CodecCeiling {

namespace {

constexpr std::int64_t kBlock = 480'000;
// A new encode keeps the loudness of the first within this, in at most
// this many limiting passes.
constexpr double kKeptLoudnessLU = 0.02;
constexpr int kKeeperTries = 4;
// More than the limiter's look-ahead and release need to settle.
constexpr std::int64_t kEdge = 9'600;
// Blocks limited side by side: a fixed number, so memory stays bounded
// (about 16 MB a stereo group) whatever the core count.
constexpr std::int64_t kBlocksTogether = 4;

// A float CAF/WAV file through the meter, with or without the true peaks.
LoudnessAccumulator metered(const std::filesystem::path& file, bool truePeaks, const CancellationCheck& cancelled,
                            std::int64_t from = 0, std::int64_t to = -1) {
    media::AudioFileReader reader(file);
    LoudnessAccumulator meter(std::max(reader.channels(), 1), truePeaks);
    const std::int64_t end = to < 0 ? reader.frames() : std::min(to, reader.frames());
    for (std::int64_t at = from; at < end; at += kBlock) {
        if (cancelled) cancelled();
        meter.feed(reader.read(at, std::min(kBlock, end - at)));
    }
    return meter;
}

double decibels(float peak) { return peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : -200.0; }

Figures figuresOf(const LoudnessAccumulator& meter) {
    Figures figures;
    figures.integratedLUFS = LoudnessAccumulator::integratedLoudness(meter.segmentEnergy());
    float highest = meter.peakInSegment();
    for (const float p : meter.segmentPeak()) highest = std::max(highest, p);
    figures.truePeakDB = decibels(highest);
    return figures;
}

// The decoded blocks of the first decodable audio stream, in order.
void decodeThroughFfmpeg(const std::filesystem::path& file, const std::function<void(int channels)>& start,
                         const std::function<void(const PlanarAudio&)>& sink, const CancellationCheck& cancelled) {
    const media::MediaProbe probe = media::probeMedia(file);
    for (const auto& stream : probe.streams) {
        if (stream.kind != media::StreamKind::audio || !stream.decodable) continue;
        media::BackgroundDecoder decoder(
            std::make_unique<media::AudioStreamDecoder>(file, stream.index, std::max(stream.channels, 1)));
        start(decoder.channels());
        media::DecodedAudio block;
        while (decoder.read(block)) {
            if (cancelled) cancelled();
            sink(block.planar);
        }
        return;
    }
    throw media::MediaReadFailure("open " + file.string() + ": no decodable audio stream");
}

// The largest true peak of each tile of a stream fed block by block: a
// sample's interpolation reaches 8 samples either side, so the last 8 of a
// block are taken again with the next, and against silence at the end.
class TilePeaks {
public:
    TilePeaks(std::vector<std::int64_t> starts, int channels)
        : starts_(std::move(starts)), peaks_(starts_.size(), 0.0f), history_(static_cast<std::size_t>(channels)) {}

    void feed(const PlanarAudio& block) {
        if (block.empty() || block.front().empty()) return;
        const auto n = static_cast<std::int64_t>(block.front().size());
        for (std::size_t c = 0; c < history_.size() && c < block.size(); ++c) {
            auto& history = history_[c];
            const auto kept = static_cast<std::int64_t>(history.size());
            joined_.assign(history.begin(), history.end());
            joined_.insert(joined_.end(), block[c].begin(), block[c].begin() + n);
            take(fed_ - kept, std::max<std::int64_t>(kept - kLook, 0), static_cast<std::int64_t>(joined_.size()) - kLook);
            const auto keep = std::min<std::int64_t>(static_cast<std::int64_t>(joined_.size()), kHistory);
            history.assign(joined_.end() - keep, joined_.end());
        }
        fed_ += n;
    }

    std::vector<float> finish() {
        for (auto& history : history_) {
            joined_.assign(history.begin(), history.end());
            const auto kept = static_cast<std::int64_t>(joined_.size());
            take(fed_ - kept, std::max<std::int64_t>(kept - kLook, 0), kept);
        }
        return peaks_;
    }

private:
    static constexpr std::int64_t kLook = 8;
    static constexpr std::int64_t kHistory = 40;

    // Peaks of joined_ (whose first sample is stream sample `origin`) from
    // index `from` to `to`.
    void take(std::int64_t origin, std::int64_t from, std::int64_t to) {
        if (to <= from) return;
        peakBuffer_.resize(joined_.size());
        truePeakSamplesInto(joined_, 0.0f, peakBuffer_);
        auto tile = static_cast<std::size_t>(
            std::upper_bound(starts_.begin(), starts_.end(), origin + from) - starts_.begin());
        tile = tile == 0 ? 0 : tile - 1;
        for (std::int64_t j = from; j < to; ++j) {
            while (tile + 1 < starts_.size() && origin + j >= starts_[tile + 1]) ++tile;
            peaks_[tile] = std::max(peaks_[tile], peakBuffer_[static_cast<std::size_t>(j)]);
        }
    }

    std::vector<std::int64_t> starts_;
    std::vector<float> peaks_;
    std::vector<std::vector<float>> history_;
    std::vector<float> joined_;
    std::vector<float> peakBuffer_;
    std::int64_t fed_ = 0;
};

Figures measureThroughFfmpeg(const std::filesystem::path& file, const CancellationCheck& cancelled) {
    // Decoding on a thread of its own beside the meter, which takes the
    // decoder's batches as they come: its figures do not depend on how the
    // stream is cut.
    std::optional<LoudnessAccumulator> meter;
    decodeThroughFfmpeg(
        file, [&](int channels) { meter.emplace(channels, true); }, [&](const PlanarAudio& block) { meter->feed(block); },
        cancelled);
    return figuresOf(*meter);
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

TiledFigures measureTiles(const std::filesystem::path& file, const std::vector<std::int64_t>& starts,
                          const CancellationCheck& cancelled) {
    std::optional<LoudnessAccumulator> meter;
    std::optional<TilePeaks> peaks;
    decodeThroughFfmpeg(
        file,
        [&](int channels) {
            meter.emplace(channels, false);
            peaks.emplace(starts.empty() ? std::vector<std::int64_t>{0} : starts, channels);
        },
        [&](const PlanarAudio& block) {
            meter->feed(block);
            peaks->feed(block);
        },
        cancelled);
    TiledFigures figures;
    figures.whole.integratedLUFS = LoudnessAccumulator::integratedLoudness(meter->segmentEnergy());
    for (const float peak : peaks->finish()) {
        figures.peakDB.push_back(decibels(peak));
        figures.whole.truePeakDB = std::max(figures.whole.truePeakDB, figures.peakDB.back());
    }
    return figures;
}

Allowance allowance(Codec codec, int bitRate, int channels) {
    // The margins, measured on speech at -16 LUFS: AAC lifts its true peak
    // by 0.3 to 0.9 dB at 192 kbit/s, Opus by about 0.35 to 0.4 dB from
    // 96 kbit/s; lower rates overshoot more. The margin is the lower part of
    // that; what is left, mostly on noise bursts from silence, the check
    // after the codec finds. The band is the one the encoder is set to keep.
    switch (codec) {
    case Codec::aac: {
        const int rate = static_cast<int>(kProcessingSampleRate);
        const int band = media::aacBandHz(bitRate, channels, rate);
        return Allowance{bitRate >= 192'000 ? 0.5 : 1.0, band < rate / 2 ? static_cast<double>(band) : 0.0};
    }
    case Codec::opus:
        return Allowance{bitRate >= 96'000 ? 0.4 : 0.7, static_cast<double>(OpusPacketEncoder::kBandHz)};
    }
    return {};
}

double nextLimit(double limitDB, double decodedPeakDB, double ceilingDB) {
    return limitDB - std::max(decodedPeakDB - ceilingDB, 0.0) - kMarginDB;
}

void limited(const std::filesystem::path& clean, const Limit& limit, const std::function<void(PlanarAudio)>& sink,
             const CancellationCheck& cancelled) {
    limitedRange(clean, limit, 0, media::AudioFileReader(clean).frames(), sink, cancelled);
}

void limitedRange(const std::filesystem::path& clean, const Limit& limit, std::int64_t from, std::int64_t to,
                  const std::function<void(PlanarAudio)>& sink, const CancellationCheck& cancelled) {
    media::AudioFileReader reader(clean);
    const std::int64_t frames = reader.frames();
    to = std::min(to, frames);
    from = std::clamp<std::int64_t>(from, 0, to);
    const auto gain = static_cast<float>(std::pow(10.0, limit.gainDB / 20.0));
    const auto afterGain = static_cast<float>(std::pow(10.0, limit.afterGainDB / 20.0));
    // Each block is limited from its own lead-in, so the blocks of a group
    // are limited side by side; the sink takes them in order, on the caller.
    const std::int64_t groupFrames = kBlock * kBlocksTogether;
    for (std::int64_t first = from; first < to; first += groupFrames) {
        std::vector<PlanarAudio> blocks;
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // lead-in to drop, frames to keep
        for (std::int64_t at = first; at < std::min(first + groupFrames, to); at += kBlock) {
            if (cancelled) cancelled();
            const std::int64_t end = std::min(at + kBlock, to);
            const std::int64_t begin = std::max<std::int64_t>(at - kEdge, 0);
            const std::int64_t past = std::min(end + kEdge, frames);
            blocks.push_back(reader.read(begin, past - begin));
            spans.emplace_back(at - begin, end - at);
        }
        ComputePool::shared().parallelFor(blocks.size(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) {
                PlanarAudio& block = blocks[b];
                if (limit.bandHz > 0.0) bandLimit(block, limit.bandHz);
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

PlanarAudio limitedWithin(const std::filesystem::path& clean, const Limit& limit, std::pair<std::int64_t, std::int64_t> read,
                          std::pair<std::int64_t, std::int64_t> lowered, const CancellationCheck& cancelled) {
    media::AudioFileReader reader(clean);
    const std::int64_t frames = reader.frames();
    read.second = std::min(read.second, frames);
    PlanarAudio audio = reader.read(read.first, read.second - read.first);
    lowered.first = std::max(lowered.first, read.first);
    lowered.second = std::min(lowered.second, read.second);
    if (lowered.second <= lowered.first) return audio;
    const bool fadeIn = lowered.first > 0;
    const bool fadeOut = lowered.second < frames;
    std::int64_t at = lowered.first;
    const std::int64_t length = lowered.second - lowered.first;
    limitedRange(
        clean, limit, lowered.first, lowered.second,
        [&](PlanarAudio block) {
            const auto n = block.empty() ? std::int64_t{0} : static_cast<std::int64_t>(block.front().size());
            for (std::size_t c = 0; c < audio.size() && c < block.size(); ++c) {
                auto& into = audio[c];
                for (std::int64_t i = 0; i < n; ++i) {
                    // Raised-cosine fades keep the level's slope smooth at both ends.
                    const std::int64_t inside = at + i - lowered.first;
                    double w = 1.0;
                    if (fadeIn && inside < kFadeFrames) w = std::min(w, 0.5 - 0.5 * std::cos(M_PI * (inside + 0.5) / kFadeFrames));
                    if (fadeOut && length - inside <= kFadeFrames)
                        w = std::min(w, 0.5 - 0.5 * std::cos(M_PI * (length - inside - 0.5) / kFadeFrames));
                    float& v = into[static_cast<std::size_t>(at + i - read.first)];
                    v = static_cast<float>((1.0 - w) * v + w * block[c][static_cast<std::size_t>(i)]);
                }
            }
            at += n;
        },
        cancelled);
    return audio;
}

LoudnessKeeper::LoudnessKeeper(std::filesystem::path clean, std::optional<double> targetLUFS, CancellationCheck cancelled,
                               std::optional<std::pair<std::int64_t, std::int64_t>> range)
    : clean_(std::move(clean)), cancelled_(std::move(cancelled)), cleanLUFS_(targetLUFS), range_(range) {}

Limit LoudnessKeeper::at(double ceilingDB) {
    const std::int64_t from = range_ ? range_->first : 0;
    const std::int64_t to = range_ ? range_->second : media::AudioFileReader(clean_).frames();
    // Its loudness only: the true peaks are not needed here.
    if (!cleanLUFS_)
        cleanLUFS_ = LoudnessAccumulator::integratedLoudness(metered(clean_, false, cancelled_, from, to).segmentEnergy());
    Limit limit{ceilingDB, 0.0, 0.0};
    if (!(*cleanLUFS_ > -70.0)) return limit;
    const int channels = std::max(media::AudioFileReader(clean_).channels(), 1);
    findGain(0.0, *cleanLUFS_, 0.0, 6.0, kKeptLoudnessLU, kKeeperTries, -70.0, [&](double gain) {
        limit.gainDB = gain;
        LoudnessAccumulator meter(channels, false);
        limitedRange(clean_, limit, from, to, [&](PlanarAudio block) { meter.feed(block); }, cancelled_);
        return LoudnessAccumulator::integratedLoudness(meter.segmentEnergy());
    });
    return limit;
}

Ladder::Ladder(double ceilingDB, double firstLimitDB, double firstPeakDB)
    : ceilingDB_(ceilingDB),
      firstLimitDB_(firstLimitDB),
      best_{0, firstPeakDB, firstPeakDB <= ceilingDB, std::nullopt},
      last_{firstLimitDB, 0.0, 0.0},
      lastPeak_(firstPeakDB) {}

Limit Ladder::next(const std::function<Limit(double)>& keepLoudness) const {
    if (made_ + 1 < kMaxReencodes) {
        // Only the peaks the codec lifts are taken down, with the loudness kept.
        const double lower = nextLimit(last_.ceilingDB, lastPeak_, ceilingDB_);
        return keepLoudness ? keepLoudness(lower) : Limit{lower, 0.0, 0.0};
    }
    // The lowest try so far, lowered whole by its excess after the limiter:
    // the codec's overshoot scales with what it is given.
    Limit limit = best_.limit.value_or(Limit{firstLimitDB_, 0.0, 0.0});
    limit.afterGainDB -= best_.peakDB - ceilingDB_ + kMarginDB;
    return limit;
}

bool Ladder::took(int encode, const Limit& limit, double peakDB) {
    ++made_;
    last_ = limit;
    lastPeak_ = peakDB;
    if (!(peakDB < best_.peakDB)) return false;
    best_ = Outcome{encode, peakDB, peakDB <= ceilingDB_, limit};
    return true;
}

Outcome hold(double ceilingDB, double firstLimitDB, const Steps& steps, const CancellationCheck& cancelled) {
    Ladder ladder(ceilingDB, firstLimitDB, steps.decodedPeak(0));
    while (ladder.due()) {
        if (cancelled) cancelled();
        const int encode = ladder.made() + 1;
        const Limit limit = ladder.next(steps.keepLoudness);
        steps.encode(limit, encode);
        const int before = ladder.best().encode;
        steps.drop(ladder.took(encode, limit, steps.decodedPeak(encode)) ? before : encode);
    }
    return ladder.best();
}

}  // namespace bc::CodecCeiling
