#include "Processing/Polish/FirCorrelator.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "platform/concurrency/ComputePool.h"

namespace bc {

namespace {

// A transform pair and its work buffers: kiss's states hold scratch space,
// so each task needs its own.
struct Transforms {
    kiss_fftr_cfg forward = nullptr;
    kiss_fftr_cfg inverse = nullptr;
    std::vector<kiss_fft_cpx> spectrum;
    std::vector<float> segment;
    std::vector<float> result;

    explicit Transforms(int size)
        : forward(kiss_fftr_alloc(size, 0, nullptr, nullptr)),
          inverse(kiss_fftr_alloc(size, 1, nullptr, nullptr)),
          spectrum(static_cast<std::size_t>(size / 2 + 1)),
          segment(static_cast<std::size_t>(size), 0.0f),
          result(static_cast<std::size_t>(size), 0.0f) {
        if (!forward || !inverse) {
            kiss_fftr_free(forward);
            kiss_fftr_free(inverse);
            throw std::bad_alloc();
        }
    }
    ~Transforms() {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }
    Transforms(const Transforms&) = delete;
    Transforms& operator=(const Transforms&) = delete;
};

// Hops per task at the least: each task sets up transforms of its own.
constexpr std::size_t kMinimumHops = 4;

}  // namespace

struct FirCorrelator::Fft {
    std::vector<kiss_fft_cpx> tapSpectrum;  // conjugated, scaled by 1 / size
};

FirCorrelator::FirCorrelator(std::span<const float> taps, int centre)
    : taps_(taps.begin(), taps.end()), centre_(centre) {
    if (taps_.empty() || centre < 0 || centre >= static_cast<int>(taps_.size()))
        throw std::invalid_argument("FirCorrelator: bad taps");
    // A transform about eight times the filter keeps the FFT cost per output low.
    fftSize_ = 1024;
    while (fftSize_ < 8 * static_cast<int>(taps_.size())) fftSize_ *= 2;
    fft_ = std::make_unique<Fft>();
    Transforms t(fftSize_);
    fft_->tapSpectrum.resize(t.spectrum.size());
    std::copy(taps_.begin(), taps_.end(), t.segment.begin());
    kiss_fftr(t.forward, t.segment.data(), fft_->tapSpectrum.data());
    const float scale = 1.0f / static_cast<float>(fftSize_);
    for (auto& bin : fft_->tapSpectrum) {
        bin.r *= scale;
        bin.i = -bin.i * scale;
    }
}

FirCorrelator::~FirCorrelator() = default;

void FirCorrelator::apply(std::span<const float> in, std::span<float> out) {
    if (out.size() < in.size()) throw std::invalid_argument("FirCorrelator: output too short");
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    const auto size = static_cast<std::ptrdiff_t>(fftSize_);
    const auto tapCount = static_cast<std::ptrdiff_t>(taps_.size());
    const std::ptrdiff_t hop = size - tapCount + 1;
    const std::vector<kiss_fft_cpx>& taps = fft_->tapSpectrum;
    const auto hops = static_cast<std::size_t>((n + hop - 1) / hop);
    // Every hop's output depends on the input alone (overlap-save), so hops
    // run in pieces on the pool and give the same samples however cut.
    ComputePool::shared().parallelFor(hops, ComputePool::grainFor(hops, kMinimumHops), [&](std::size_t first,
                                                                                           std::size_t last) {
        Transforms f(fftSize_);
        // The padded input p[q] = in[q - centre]; out[j] = sum_k p[j + k] taps[k].
        for (std::size_t h = first; h < last; ++h) {
            const std::ptrdiff_t j0 = static_cast<std::ptrdiff_t>(h) * hop;
            for (std::ptrdiff_t q = 0; q < size; ++q) {
                const std::ptrdiff_t index = j0 + q - centre_;
                f.segment[static_cast<std::size_t>(q)] = index >= 0 && index < n ? in[static_cast<std::size_t>(index)] : 0.0f;
            }
            kiss_fftr(f.forward, f.segment.data(), f.spectrum.data());
            for (std::size_t k = 0; k < f.spectrum.size(); ++k) {
                const kiss_fft_cpx a = f.spectrum[k];
                const kiss_fft_cpx b = taps[k];
                f.spectrum[k].r = a.r * b.r - a.i * b.i;
                f.spectrum[k].i = a.r * b.i + a.i * b.r;
            }
            kiss_fftri(f.inverse, f.spectrum.data(), f.result.data());
            const std::ptrdiff_t count = std::min(hop, n - j0);
            std::copy_n(f.result.begin(), count, out.begin() + j0);
        }
    });
}

}  // namespace bc
