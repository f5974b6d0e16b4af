#pragma once
// The studio model's two bands for one range of a 48 kHz channel: the
// enhanced 24 kHz signal interpolated back to 48 kHz below 12,050 Hz, and
// above it the band extender's re-synthesis of the enhanced signal taken
// through 16 kHz. Everything here is single-precision CPU filtering.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engines/HostRuntime/SampleReader.h"

namespace bc {

class BandExtender;

// A symmetric FIR filter with an odd number of taps.
struct FIRFilter {
    std::vector<float> taps;

    // Kaiser-windowed sinc, normalised to sum `gain`. Aborts on an even count
    // or a cut-off outside (0, 0.5): the filters are fixed constants.
    static std::vector<float> design(int count, double cutoff, double beta, double gain);
    // Aborts unless odd and symmetric.
    explicit FIRFilter(std::vector<float> taps);
    int half() const { return int(taps.size() - 1) / 2; }
    // out[k] = sum over m of input[k·stride + m] · taps[m] for k in [0, count).
    static std::vector<float> apply(const float* input, const FIRFilter& filter, std::int64_t count, int stride = 1);
};

namespace Resampling {

const FIRFilter& decimationFilter();
const FIRFilter& upsample2Filter();
const FIRFilter& resample16Filter();
const FIRFilter& highBandFilter();
// bank[p][k], three phases of 15 taps.
const std::vector<std::vector<float>>& upsample3Bank();

// The 24 kHz samples [a, b) of a 48 kHz channel of `channelLength` samples.
std::vector<float> decimate(std::int64_t a, std::int64_t b, std::int64_t channelLength, const SampleReader& read);
// 48 kHz outputs [a, b) from the 24 kHz signal of length n24, of which
// `input` holds the samples from `inputStart` on.
std::vector<float> upsampleBy2(std::int64_t a, std::int64_t b, std::int64_t n24, const std::vector<float>& input,
                               std::int64_t inputStart);
// 16 kHz outputs [a, b) from the same 24 kHz signal.
std::vector<float> resample24to16(std::int64_t a, std::int64_t b, std::int64_t n24, const std::vector<float>& input,
                                  std::int64_t inputStart);
// 48 kHz outputs [a, b) from the 16 kHz signal of length n16.
std::vector<float> upsampleBy3(std::int64_t a, std::int64_t b, std::int64_t n16, const std::vector<float>& input,
                               std::int64_t inputStart);

}  // namespace Resampling

// Enhanced 24 kHz samples of [from, to).
using EnhanceCallback = std::function<std::vector<float>(std::int64_t from, std::int64_t to)>;

// The interface the chain needs of the band extender (BandExtender itself,
// fakes in tests): hi − lo samples of the domain of length g48.
using BandExtension = std::function<std::vector<float>(std::int64_t lo, std::int64_t hi, std::int64_t g48,
                                                       const std::vector<float>& input, std::int64_t inputStart)>;

// b − a samples of the studio output. Throws BandExtensionFailure
// invalidOutput for a range beyond the domain or a non-finite result.
std::vector<float> renderStudioRange(const BandExtension& band, std::int64_t a, std::int64_t b, std::int64_t n48,
                                     std::int64_t n24, const EnhanceCallback& enhance);
std::vector<float> renderStudioRange(BandExtender& band, std::int64_t a, std::int64_t b, std::int64_t n48,
                                     std::int64_t n24, const std::optional<std::string>& key,
                                     const EnhanceCallback& enhance);

}  // namespace bc
