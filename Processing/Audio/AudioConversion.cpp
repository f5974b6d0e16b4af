// AudioMedia::convert: any audio file FFmpeg decodes, to float PCM or AAC.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <variant>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "platform/fs/PathExtension.h"
#include "platform/fs/SafeFiles.h"
#include "platform/media/AacFileWriter.h"
#include "platform/media/AudioFile.h"
#include "platform/media/AudioStreamDecoder.h"
#include "platform/media/BackgroundDecoder.h"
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
        const std::vector<std::span<const float>> views(planar.begin(), planar.end());
        std::visit([&](auto& writer) { writer->write(views); }, writer_);
    }

    void close() {
        std::visit([](auto& writer) { writer->close(); }, writer_);
    }

private:
    std::variant<std::unique_ptr<media::AacFileWriter>, std::unique_ptr<media::AudioFileWriter>> writer_;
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
    std::unique_ptr<media::Resampler> resampler;
    if (decoder.sampleRate() != sampleRate) resampler = std::make_unique<media::Resampler>(decoder.sampleRate(), sampleRate, facts.channels);

    media::DecodedAudio block;
    for (;;) {
        cancelled();
        if (!decoder.read(block)) break;
        if (!resampler) {
            writer.write(block.planar, true);
            continue;
        }
        const std::vector<std::span<const float>> views(block.planar.begin(), block.planar.end());
        writer.write(resampler->process(views));
    }
    if (resampler) writer.write(resampler->finish());
    writer.close();
}

}  // namespace bc::AudioMedia
