/*
 * Sums the energy of an original, of its cleaned version and of their product, over whole sources
 * or one short stretch. Both entry points check that the lengths and channels fit, then pass
 * planar samples to accumulate(), which adds to a running total. PreviewMeter::energy() goes block
 * by block to bound memory, while previewSamples() loads its limited stretch at once and returns
 * the samples with the sums.
 */
#include "Processing/Media/PreviewMeter.h"

#include <algorithm>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Audio/PCMFileSource.h"
#include "platform/media/AudioFile.h"

namespace bc {

namespace {

// In frames: 4 MiB of float samples per channel and source.
constexpr std::int64_t kBlock = 1'048'576;

// Products summed in double: a serial float sum over a million samples
// drifts by whole percents, enough to mislevel the comparison. Four
// partial sums keep the loop vectorisable.
double dot(const std::vector<float>& a, const std::vector<float>& b, std::size_t count) {
    double sums[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4)
        for (std::size_t k = 0; k < 4; ++k) sums[k] += static_cast<double>(a[i + k]) * static_cast<double>(b[i + k]);
    // Takes the remainder: with a count of 10, the loop above covers 0 to 7 and this one 8 and 9.
    for (; i < count; ++i) sums[0] += static_cast<double>(a[i]) * static_cast<double>(b[i]);
    return (sums[0] + sums[1]) + (sums[2] + sums[3]);
}

// Channels are added together, not averaged, and nothing is divided by the length.
void accumulate(MediaService::PreviewEnergy& energy, const PlanarAudio& x, const PlanarAudio& y, int channels) {
    for (int c = 0; c < channels; ++c) {
        const auto& a = x[static_cast<std::size_t>(c)];
        const auto& b = y[static_cast<std::size_t>(c)];
        const std::size_t n = a.size();
        // The original sets the length. A shorter cleaned channel would be read past its end, so
        // it is refused; extra samples in a longer one are ignored.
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
    // 2,500,000 frames are read as blocks ending at 1,048,576, 2,097,152 and 2,500,000. Empty
    // sources skip the loop.
    for (std::int64_t p = 0; p < frames;) {
        cancelled();
        const std::int64_t end = std::min(p + kBlock, frames);
        const PlanarAudio x = readCancellable(original, p, end, cancelled);
        const PlanarAudio y = readCancellable(cleaned, p, end, cancelled);
        // accumulate() indexes channels unchecked, so a block with fewer than the source declares
        // must stop here.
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
    // The sign and order tests come first, so the subtraction cannot overflow. An empty stretch
    // passes, as does one of exactly 960,000 frames.
    if (start < 0 || end < start || end - start > PreviewMeter::kMaxStretch || end > prepared.frames())
        throw AudioFailure(AudioFailure::Kind::invalidSettings);
    const std::int64_t n = end - start;
    // The samples come from the decoded copy, yet a changed or missing recording still refuses the
    // preview.
    prepared.checkSource();
    media::AudioFileReader original(prepared.pcm());
    PreviewSamples result;
    result.original = AudioMedia::read(original, start, n, cancelled);
    media::AudioFileReader cleaned(snippet);
    // A snippet with fewer channels would be read past its last channel.
    if (cleaned.frames() != n || cleaned.channels() < original.channels()) throw AudioFailure(AudioFailure::Kind::invalidOutput);
    // Frame 0 of the snippet lines up with frame `start` of the recording.
    result.cleaned = AudioMedia::read(cleaned, 0, n, cancelled);
    // Only the original's channel count is summed; further snippet channels do not enter the
    // energies.
    accumulate(result.energy, result.original, result.cleaned, original.channels());
    return result;
}

}  // namespace bc
