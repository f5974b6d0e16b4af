#include "Processing/Polish/FirCorrelator.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

namespace bc {

struct FirCorrelator::Fft {
    kiss_fftr_cfg forward = nullptr;
    kiss_fftr_cfg inverse = nullptr;
    std::vector<kiss_fft_cpx> tapSpectrum;  // conjugated, scaled by 1 / size
    std::vector<kiss_fft_cpx> spectrum;
    std::vector<float> segment;
    std::vector<float> result;
    ~Fft() {
        if (forward) kiss_fftr_free(forward);
        if (inverse) kiss_fftr_free(inverse);
    }
};

FirCorrelator::FirCorrelator(std::span<const float> taps, int centre)
    : taps_(taps.begin(), taps.end()), centre_(centre) {
    if (taps_.empty() || centre < 0 || centre >= static_cast<int>(taps_.size()))
        throw std::invalid_argument("FirCorrelator: bad taps");
    // A transform about eight times the filter keeps the FFT cost per output low.
    fftSize_ = 1024;
    while (fftSize_ < 8 * static_cast<int>(taps_.size())) fftSize_ *= 2;
    fft_ = std::make_unique<Fft>();
    fft_->forward = kiss_fftr_alloc(fftSize_, 0, nullptr, nullptr);
    fft_->inverse = kiss_fftr_alloc(fftSize_, 1, nullptr, nullptr);
    if (!fft_->forward || !fft_->inverse) throw std::bad_alloc();
    const auto size = static_cast<std::size_t>(fftSize_);
    fft_->segment.assign(size, 0.0f);
    fft_->result.assign(size, 0.0f);
    fft_->spectrum.resize(size / 2 + 1);
    fft_->tapSpectrum.resize(size / 2 + 1);
    std::copy(taps_.begin(), taps_.end(), fft_->segment.begin());
    kiss_fftr(fft_->forward, fft_->segment.data(), fft_->tapSpectrum.data());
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
    Fft& f = *fft_;
    // The padded input p[q] = in[q - centre]; out[j] = sum_k p[j + k] taps[k].
    for (std::ptrdiff_t j0 = 0; j0 < n; j0 += hop) {
        for (std::ptrdiff_t q = 0; q < size; ++q) {
            const std::ptrdiff_t index = j0 + q - centre_;
            f.segment[static_cast<std::size_t>(q)] = index >= 0 && index < n ? in[static_cast<std::size_t>(index)] : 0.0f;
        }
        kiss_fftr(f.forward, f.segment.data(), f.spectrum.data());
        for (std::size_t k = 0; k < f.spectrum.size(); ++k) {
            const kiss_fft_cpx a = f.spectrum[k];
            const kiss_fft_cpx b = f.tapSpectrum[k];
            f.spectrum[k].r = a.r * b.r - a.i * b.i;
            f.spectrum[k].i = a.r * b.i + a.i * b.r;
        }
        kiss_fftri(f.inverse, f.spectrum.data(), f.result.data());
        const std::ptrdiff_t count = std::min(hop, n - j0);
        std::copy_n(f.result.begin(), count, out.begin() + j0);
    }
}

}  // namespace bc
