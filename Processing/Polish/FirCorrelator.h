#pragma once
// A long FIR filter applied by FFT (overlap-save): out[j] = sum over k of
// in[j + k - centre] * taps[k], with zeros outside the input. Planning and
// rendering both go through it, so the same block always gives the same
// samples. apply() spreads its work over the compute pool; one correlator
// serves one call at a time.

#include <memory>
#include <span>
#include <vector>

namespace bc {

class FirCorrelator {
public:
    // `centre` is the tap aligned with the output sample (511 for 1023 taps).
    FirCorrelator(std::span<const float> taps, int centre);
    ~FirCorrelator();
    FirCorrelator(const FirCorrelator&) = delete;
    FirCorrelator& operator=(const FirCorrelator&) = delete;

    // `out` must be as long as `in`.
    void apply(std::span<const float> in, std::span<float> out);

private:
    struct Fft;
    std::vector<float> taps_;
    int centre_;
    int fftSize_ = 0;
    std::unique_ptr<Fft> fft_;
};

}  // namespace bc
