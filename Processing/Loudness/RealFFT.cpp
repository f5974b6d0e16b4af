/*
 * Windows a frame, transforms it with KISS FFT and returns scaled bin powers. The constructor
 * prepares the window, the transform plan and the buffers once, and each powerSpectrum() call
 * overwrites the buffers.
 */
#include "Processing/Loudness/RealFFT.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace bc {

// Owns the KISS FFT plan, which stays null for size 1.
struct RealFFT::Setup {
    kiss_fftr_cfg config = nullptr;
    std::vector<kiss_fft_cpx> spectrum;
    ~Setup() {
        if (config) kiss_fftr_free(config);
    }
};

RealFFT::RealFFT(int size) : size_(size), log2n_(0), setup_(std::make_unique<Setup>()) {
    // A power of two shares no bits with its predecessor: 8 & 7 is 0, but 6 & 5 is 4.
    if (size < 1 || (size & (size - 1)) != 0) throw std::invalid_argument("RealFFT: size must be a power of two");
    while ((1 << (log2n_ + 1)) <= size) ++log2n_;
    window_.resize(static_cast<std::size_t>(size));
    // Divides by size, not size - 1, which makes the window periodic: size 4 gives 0, 0.5, 1, 0.5.
    for (int j = 0; j < size; ++j)
        window_[static_cast<std::size_t>(j)] =
            static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * j / size));
    buffer_.assign(static_cast<std::size_t>(size), 0.0f);
    // The real transform needs an even length, so size 1 gets no plan.
    if (size >= 2) {
        setup_->config = kiss_fftr_alloc(size, 0, nullptr, nullptr);
        if (!setup_->config) throw std::bad_alloc();
        setup_->spectrum.resize(static_cast<std::size_t>(size / 2 + 1));
    }
}

// Defined here because unique_ptr needs the complete Setup to delete it.
RealFFT::~RealFFT() = default;

std::vector<float> RealFFT::powerSpectrum(std::span<const float> frame) {
    if (frame.size() > static_cast<std::size_t>(size_)) throw std::invalid_argument("RealFFT: frame longer than size");
    const std::size_t half = static_cast<std::size_t>(size_ / 2);
    std::vector<float> power(half + 1, 0.0f);
    for (std::size_t j = 0; j < frame.size(); ++j) buffer_[j] = frame[j] * window_[j];
    // Clears what a longer earlier frame left behind.
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(frame.size()), buffer_.end(), 0.0f);
    if (size_ == 1) {
        const float v = 2.0f * std::fabs(buffer_[0]);
        power[0] = v * v;
        return power;
    }
    kiss_fftr(setup_->config, buffer_.data(), setup_->spectrum.data());
    const float scale = 2.0f / static_cast<float>(size_);
    for (std::size_t k = 0; k <= half; ++k) {
        const float re = scale * setup_->spectrum[k].r;
        const float im = scale * setup_->spectrum[k].i;
        power[k] = re * re + im * im;
    }
    return power;
}

}  // namespace bc
