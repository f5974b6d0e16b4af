#include "platform/media/AacBand.h"

#include <algorithm>
#include <iterator>

namespace bc::media {

namespace {

// Scale-factor band edges of a long window at 44.1 and 48 kHz (spectral
// lines of 1024), as the AAC standard fixes them.
constexpr int kBandEdges[] = {0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,  88,
                              96,  108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320, 352, 384, 416, 448,
                              480, 512, 544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 1024};

}  // namespace

int aacBandHz(int bitRate, int channels, int sampleRate) {
    const int nyquist = sampleRate / 2;
    if (bitRate <= 0 || channels < 1) return nyquist;
    // libavcodec's rule: the rate a channel has, raised 15 % for intensity
    // stereo, then the least of three lines through it, at most 22 kHz.
    const int perChannel = static_cast<int>(static_cast<float>(bitRate / channels) * 1.15f);
    const int rule = std::min({std::max(perChannel / 5, perChannel * 15 / 32 - 5500), 3000 + perChannel / 4,
                               12000 + perChannel / 16, 22000, nyquist});
    const int bandwidth = std::max(3000, rule);
    if (sampleRate != 48000 && sampleRate != 44100) return bandwidth;
    // Bands starting below the bandwidth's line are coded whole.
    const double line = static_cast<double>(bandwidth) * 2048.0 / sampleRate;
    const int* edge = std::find_if(std::begin(kBandEdges), std::end(kBandEdges), [&](int e) { return e >= line; });
    if (edge == std::end(kBandEdges) || *edge >= 1024) return nyquist;
    return static_cast<int>(static_cast<long long>(*edge) * sampleRate / 2048);
}

}  // namespace bc::media
