#pragma once
// Power spectrum of one periodic-Hann-windowed frame by a real FFT.
// Mutable work buffers: one object serves one task at a time.

#include <memory>
#include <span>
#include <vector>

namespace bc {

class RealFFT {
public:
    // `size` must be a power of two (std::invalid_argument otherwise).
    explicit RealFFT(int size);
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    int size() const { return size_; }
    const std::vector<float>& window() const { return window_; }

    // size/2 + 1 bins, bin k = (2 |X_k| / size)^2 of the windowed frame
    // zero-padded to `size`. A frame longer than `size` throws std::invalid_argument.
    std::vector<float> powerSpectrum(std::span<const float> frame);

private:
    struct Setup;
    int size_;
    unsigned log2n_;
    std::unique_ptr<Setup> setup_;
    std::vector<float> window_;
    std::vector<float> buffer_;
};

}  // namespace bc
