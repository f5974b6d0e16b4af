// AudioMedia::convert: any audio file FFmpeg decodes, to float PCM or AAC.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <memory>
#include <thread>
#include <variant>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "platform/fs/PathExtension.h"
#include "platform/fs/SafeFiles.h"
#include "platform/media/AacFileWriter.h"
#include "platform/media/AudioFile.h"
#include "platform/media/AudioStreamDecoder.h"
#include "platform/media/BackgroundDecoder.h"
#include "platform/media/BlockQueue.h"
#include "platform/media/MediaProbe.h"
#include "platform/media/MediaReadFailure.h"
#include "platform/media/Resampler.h"

namespace bc::AudioMedia {

namespace {

bool samePlace(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code error;
    const auto left = std::filesystem::weakly_canonical(std::filesystem::absolute(a), error);
    if (error) return a.lexically_normal() == b.lexically_normal();
    const auto right = std::filesystem::weakly_canonical(std::filesystem::absolute(b), error);
    if (error) return a.lexically_normal() == b.lexically_normal();
    return left == right;
}

// The output, created exclusively: an existing file (even one that appears
// after the checks above) is refused like any other existing output.
class Output {
public:
    Output(const std::filesystem::path& path, bool aac, int channels, double rate, const media::AudioFileWriter::Observer& observer) {
        try {
            if (aac) {
                aac_ = true;
                writer_ = std::make_unique<media::AacFileWriter>(path, channels, rate, kAacBitRate);
            } else {
                const std::string extension = lowerExtension(path);
                if (extension != "caf" && extension != "wav") throw AudioFailure(AudioFailure::Kind::invalidSettings);
                writer_ = std::make_unique<media::AudioFileWriter>(
                    path, extension == "wav" ? media::AudioFileType::wav : media::AudioFileType::caf, channels, rate);
                auto& file = *std::get<std::unique_ptr<media::AudioFileWriter>>(writer_);
                if (observer) file.observe(observer);
                file.writeInBackground();
            }
        } catch (const SystemFailure& failure) {
            if (failure.code() == EEXIST) throw AudioFailure(AudioFailure::Kind::invalidSettings);
            throw;
        }
    }

    // `checked`: the caller has tested the samples already.
    void write(const PlanarAudio& planar, bool checked = false) {
        if (planar.empty() || planar.front().empty()) return;
        if (!checked) requireFinite(planar);
        if (aac_) requireAacEncodable(planar);
        const std::vector<std::span<const float>> views(planar.begin(), planar.end());
        std::visit([&](auto& writer) { writer->write(views); }, writer_);
    }

    void close() {
        std::visit([](auto& writer) { writer->close(); }, writer_);
    }

private:
    bool aac_ = false;
    std::variant<std::unique_ptr<media::AacFileWriter>, std::unique_ptr<media::AudioFileWriter>> writer_;
};

// Resamples the decoder's blocks on a thread of its own, a few blocks ahead
// of the writing, so decoding, resampling and writing overlap. One
// continuous resampler, so the samples are those of resampling in line.
class ResamplingStage {
public:
    ResamplingStage(media::BackgroundDecoder& decoder, double rate, int channels)
        : decoder_(decoder), resampler_(decoder.sampleRate(), rate, channels), thread_([this] { run(); }) {}

    // Stops the thread; blocks not yet read are dropped.
    ~ResamplingStage() {
        queue_.stop();
        thread_.join();
    }
    ResamplingStage(const ResamplingStage&) = delete;
    ResamplingStage& operator=(const ResamplingStage&) = delete;

    // The next resampled block; false after the last. The decoder's or the
    // resampler's failure is rethrown here, after the blocks before it.
    bool read(PlanarAudio& block) { return queue_.pop(block); }

private:
    void run() {
        try {
            media::DecodedAudio decoded;
            for (;;) {
                if (queue_.stopped()) return;
                if (!decoder_.read(decoded)) break;
                const std::vector<std::span<const float>> views(decoded.planar.begin(), decoded.planar.end());
                if (!hand(resampler_.process(views))) return;
            }
            if (!hand(resampler_.finish())) return;
            queue_.end();
        } catch (...) {
            queue_.end(std::current_exception());
        }
    }

    // False when the reader has gone.
    bool hand(PlanarAudio&& block) { return block.empty() || block.front().empty() || queue_.push(std::move(block)); }

    media::BackgroundDecoder& decoder_;
    media::Resampler resampler_;
    media::BlockQueue<PlanarAudio> queue_{4};
    std::thread thread_;
};


}  // namespace

void convert(const std::filesystem::path& input, const std::filesystem::path& output, bool aac, double sampleRate,
             const CancellationCheck& cancelled, const media::AudioFileWriter::Observer& observer) {
    const AudioInfo facts = info(input);
    if (!std::isfinite(sampleRate) || sampleRate <= 0 || fs::existsNoFollow(output) || samePlace(input, output))
        throw AudioFailure(AudioFailure::Kind::invalidSettings);

    const media::MediaProbe probe = media::probeMedia(input);
    const auto stream = std::find_if(probe.streams.begin(), probe.streams.end(),
                                     [](const media::MediaStream& s) { return s.kind == media::StreamKind::audio; });
    if (stream == probe.streams.end()) throw media::MediaReadFailure("convert " + input.string() + ": no audio stream");
    // Every decoded sample is tested, including those of the last, partial block.
    media::BackgroundDecoder decoder(std::make_unique<media::AudioStreamDecoder>(input, stream->index, facts.channels),
                                     [](const media::DecodedAudio& block) { requireFinite(block.planar); });

    Output writer(output, aac, facts.channels, sampleRate, observer);
    if (decoder.sampleRate() == sampleRate) {
        media::DecodedAudio block;
        for (;;) {
            cancelled();
            if (!decoder.read(block)) break;
            writer.write(block.planar, true);
        }
    } else {
        ResamplingStage stage(decoder, sampleRate, facts.channels);
        PlanarAudio block;
        for (;;) {
            cancelled();
            if (!stage.read(block)) break;
            writer.write(block);
        }
    }
    writer.close();
}

}  // namespace bc::AudioMedia
