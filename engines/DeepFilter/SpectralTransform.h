#pragma once
// The fast model's short-time transform on the host: 960-sample frames every
// 480 samples under the Vorbis window, their spectra and ERB levels, and the
// inverse with overlap-add. Frames are cut into blocks whose bounds depend on
// the frame count alone and run side by side on the compute pool, so the
// results are the same for any pool size. No array library, so no
// process-wide lock.

#include <cstddef>
#include <span>
#include <vector>

#include "engines/DeepFilter/FrameBuffer.h"

namespace bc::dfn {

class SpectralTransform {
public:
    static constexpr int frameLength = 960;
    static constexpr int hop = 480;
    static constexpr int bins = frameLength / 2 + 1;

    // `window` has frameLength values; analysis frames are scaled by
    // window × wnorm, synthesis frames by window / wnorm. `erbFilter` is the
    // [481, bands] filter bank of the ERB levels.
    SpectralTransform(std::vector<float> window, float wnorm, std::vector<float> erbFilter, int bands);

    // Frames of `samples`: (n + hop) / hop + 1.
    static int framesOf(std::size_t samples) { return static_cast<int>((samples + hop) / hop + 1); }

    struct Analysis {
        int frames = 0;
        FrameBuffer real, imag;  // [F, 481]
        FrameBuffer levels;      // [F, bands]: 10 log10(power through the filter bank + 1e-10)
    };
    // The spectrum of every frame of the signal with hop zeros before it and
    // zeros after, the n-th frame starting at n × hop.
    Analysis analyse(std::span<const float> samples) const;

    // The inverse of `spectrum` [frames, 481, 2] (interleaved real and
    // imaginary parts; those of the first and last bin's imaginary parts are
    // ignored), overlap-added, then `samples` samples from hop on: the
    // inverse of analyse().
    std::vector<float> synthesise(std::span<const float> spectrum, int frames, std::size_t samples) const;

private:
    std::vector<float> analysisWindow_, synthesisWindow_, erbFilter_;
    int bands_;
};

}  // namespace bc::dfn
