#include "engines/DeepFilter/SpectralTransform.h"

#include <cblas.h>
#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <stdexcept>

#include "platform/concurrency/ComputePool.h"

namespace bc::dfn {

namespace {

// Frames per block: the pool's grain for the channel, at most 32 blocks.
constexpr std::size_t kMinimumBlockFrames = 32;

// A transform plan of one block: kissfft's plans hold scratch space, so
// every block makes its own.
struct Plan {
    explicit Plan(bool inverse) : config(kiss_fftr_alloc(SpectralTransform::frameLength, inverse ? 1 : 0, nullptr, nullptr)) {
        if (!config) throw std::bad_alloc();
    }
    ~Plan() { kiss_fftr_free(config); }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    kiss_fftr_cfg config;
};

std::size_t blockFrames(int frames) {
    return ComputePool::grainFor(static_cast<std::size_t>(frames), kMinimumBlockFrames);
}

}  // namespace

SpectralTransform::SpectralTransform(std::vector<float> window, float wnorm, std::vector<float> erbFilter, int bands)
    : erbFilter_(std::move(erbFilter)), bands_(bands) {
    if (window.size() != static_cast<std::size_t>(frameLength) || bands < 1 ||
        erbFilter_.size() != static_cast<std::size_t>(bins) * static_cast<std::size_t>(bands))
        throw std::invalid_argument("SpectralTransform: window or filter bank of the wrong size");
    analysisWindow_.resize(frameLength);
    synthesisWindow_.resize(frameLength);
    // kissfft's inverse is not normalised: 1 / frameLength goes with the window.
    for (int i = 0; i < frameLength; ++i) {
        analysisWindow_[i] = window[i] * wnorm;
        synthesisWindow_[i] = window[i] / wnorm / static_cast<float>(frameLength);
    }
}

SpectralTransform::Analysis SpectralTransform::analyse(std::span<const float> samples) const {
    Analysis a;
    const int F = framesOf(samples.size());
    a.frames = F;
    const std::size_t frames = static_cast<std::size_t>(F);
    a.real = FrameBuffer(frames * bins);
    a.imag = FrameBuffer(frames * bins);
    a.levels = FrameBuffer(frames * static_cast<std::size_t>(bands_));
    const std::int64_t n = static_cast<std::int64_t>(samples.size());
    ComputePool::shared().parallelFor(frames, blockFrames(F), [&](std::size_t begin, std::size_t end) {
        const Plan plan(false);
        std::vector<float> frame(frameLength);
        std::vector<kiss_fft_cpx> spectrum(bins);
        std::vector<float> power((end - begin) * bins);
        for (std::size_t t = begin; t < end; ++t) {
            // Frame t starts hop samples before sample t × hop.
            const std::int64_t first = static_cast<std::int64_t>(t) * hop - hop;
            // Zeros before the signal and after it, the windowed samples between.
            const int from = static_cast<int>(std::clamp<std::int64_t>(-first, 0, frameLength));
            const int to = static_cast<int>(std::clamp<std::int64_t>(n - first, from, frameLength));
            std::fill(frame.begin(), frame.begin() + from, 0.0f);
            for (int i = from; i < to; ++i) frame[i] = samples[static_cast<std::size_t>(first + i)] * analysisWindow_[i];
            std::fill(frame.begin() + to, frame.end(), 0.0f);
            kiss_fftr(plan.config, frame.data(), spectrum.data());
            float* re = a.real.data() + t * bins;
            float* im = a.imag.data() + t * bins;
            float* p = power.data() + (t - begin) * bins;
            for (int k = 0; k < bins; ++k) {
                re[k] = spectrum[k].r;
                im[k] = spectrum[k].i;
                p[k] = re[k] * re[k] + im[k] * im[k];
            }
        }
        float* levels = a.levels.data() + begin * static_cast<std::size_t>(bands_);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(end - begin), bands_, bins, 1.0f,
                    power.data(), bins, erbFilter_.data(), bands_, 0.0f, levels, bands_);
        for (std::size_t i = 0, m = (end - begin) * static_cast<std::size_t>(bands_); i < m; ++i)
            levels[i] = std::log10(levels[i] + 1e-10f) * 10.0f;
    });
    return a;
}

std::vector<float> SpectralTransform::synthesise(std::span<const float> spectrum, int frames, std::size_t samples) const {
    if (frames < 0 || spectrum.size() != static_cast<std::size_t>(frames) * bins * 2)
        throw std::invalid_argument("SpectralTransform: spectrum of the wrong size");
    std::vector<float> result(samples);
    if (frames == 0 || samples == 0) return result;
    // Segment j (hop samples from j × hop of the overlap-added signal) is the
    // second half of frame j - 1 plus the first half of frame j; the result
    // starts at segment 1. Each block of segments inverts the frames it needs,
    // one of them also inverted by the block before.
    const std::size_t segments = static_cast<std::size_t>(frames);  // segments 1 ... frames
    ComputePool::shared().parallelFor(segments, blockFrames(frames), [&](std::size_t begin, std::size_t end) {
        const Plan plan(true);
        std::vector<float> previous(frameLength), current(frameLength);
        auto invert = [&](std::size_t frame, std::vector<float>& into) {
            // The interleaved parts are kissfft's complex layout already.
            static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(float));
            const auto* from = reinterpret_cast<const kiss_fft_cpx*>(spectrum.data() + frame * bins * 2);
            kiss_fftri(plan.config, from, into.data());
            for (int i = 0; i < frameLength; ++i) into[i] *= synthesisWindow_[i];
        };
        invert(begin, previous);  // frame j - 1 of segment j = begin + 1
        for (std::size_t j = begin + 1; j <= end; ++j) {
            const bool hasCurrent = j < static_cast<std::size_t>(frames);
            if (hasCurrent) invert(j, current);
            const std::size_t out = (j - 1) * hop;
            for (int k = 0; k < hop && out + static_cast<std::size_t>(k) < samples; ++k)
                result[out + static_cast<std::size_t>(k)] =
                    hasCurrent ? previous[hop + k] + current[k] : previous[hop + k];
            std::swap(previous, current);
        }
    });
    return result;
}

}  // namespace bc::dfn
