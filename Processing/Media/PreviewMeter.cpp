#include "Processing/Media/PreviewMeter.h"

#include <algorithm>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "platform/media/AudioFile.h"

namespace bc {

namespace {

constexpr std::int64_t kBlock = 1'048'576;

// Single-precision dot product, as the platform's vector routine gives it.
float dot(const std::vector<float>& a, const std::vector<float>& b, std::size_t count) {
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

void accumulate(MediaService::PreviewEnergy& energy, const PlanarAudio& x, const PlanarAudio& y, int channels) {
    for (int c = 0; c < channels; ++c) {
        const auto& a = x[static_cast<std::size_t>(c)];
        const auto& b = y[static_cast<std::size_t>(c)];
        const std::size_t n = a.size();
        if (b.size() < n) throw AudioFailure(AudioFailure::Kind::invalidOutput);
        energy.original += dot(a, a, n);
        energy.cleaned += dot(b, b, n);
        energy.cross += dot(a, b, n);
    }
}

}  // namespace

MediaService::PreviewEnergy PreviewMeter::energy(AudioBlockSource& original, AudioBlockSource& cleaned,
                                                 const CancellationCheck& cancelled) {
    if (original.frames() != cleaned.frames() || original.channels() != cleaned.channels())
        throw AudioFailure(AudioFailure::Kind::invalidOutput);
    MediaService::PreviewEnergy energy;
    const std::int64_t frames = original.frames();
    for (std::int64_t p = 0; p < frames;) {
        cancelled();
        const std::int64_t end = std::min(p + kBlock, frames);
        const PlanarAudio x = original.read(p, end);
        const PlanarAudio y = cleaned.read(p, end);
        if (static_cast<int>(x.size()) < original.channels() || static_cast<int>(y.size()) < original.channels())
            throw AudioFailure(AudioFailure::Kind::invalidOutput);
        accumulate(energy, x, y, original.channels());
        p = end;
    }
    return energy;
}

MediaService::PreviewSamples MediaService::previewSamples(const PreparedMedia& prepared, const std::filesystem::path& snippet,
                                                          std::int64_t start, std::int64_t end,
                                                          const CancellationCheck& cancelled) const {
    if (start < 0 || end < start || end - start > PreviewMeter::kMaxStretch || end > prepared.frames())
        throw AudioFailure(AudioFailure::Kind::invalidSettings);
    const std::int64_t n = end - start;
    prepared.checkSource();
    media::AudioFileReader original(prepared.pcm());
    PreviewSamples result;
    result.original = AudioMedia::read(original, start, n, cancelled);
    media::AudioFileReader cleaned(snippet);
    // A snippet with fewer channels would be read past its last channel.
    if (cleaned.frames() != n || cleaned.channels() < original.channels()) throw AudioFailure(AudioFailure::Kind::invalidOutput);
    result.cleaned = AudioMedia::read(cleaned, 0, n, cancelled);
    accumulate(result.energy, result.original, result.cleaned, original.channels());
    return result;
}

}  // namespace bc
