/*
 * Renders a range of 48 kHz output from a 24 kHz enhanced signal, with the upper band taken from a
 * band extender. One enhancer call supplies the samples; they are upsampled by 2 for the low band,
 * and also taken to 16 kHz and back up by 3 as the extender's input. Filter reach sets how far
 * each stage reads beyond its range, so the ranges are worked out backwards from the output before
 * a stage runs. Positions are absolute sample indices at the stage's own rate.
 */
#include "engines/Studio/StudioChain.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "engines/BandExtension/BandExtender.h"
#include "engines/BandExtension/BandExtensionFailure.h"

namespace bc {

namespace {

constexpr float kDecimationHalf[48] = {
    -3.61025286e-07f, 1.84699434e-06f, 3.43663123e-06f, -5.28698229e-06f, -1.36168637e-05f, 7.56076997e-06f,
    3.7000209e-05f,   -1.69349902e-19f, -7.85306474e-05f, -3.44355976e-05f, 0.000136290328f, 0.000121191319f,
    -0.000193390646f, -0.000289321732f, 0.00020957354f, 0.00056011288f,  -0.000116288997f, -0.00092914881f,
    -0.000180043091f, 0.00134458626f,  0.000782378076f, -0.00168736931f, -0.0017731355f,  0.00176122144f,
    0.00317212241f,   -0.00130033377f, -0.00488895318f, 1.14288998e-17f, 0.0066801575f,   0.0024299128f,
    -0.00812171865f,  -0.00619573006f, 0.00860338286f,  0.0113486983f,   -0.0073395595f,  -0.017729478f,
    0.00336828921f,   0.0249458924f,   0.00454340177f,  -0.0323959626f,  -0.0183325447f,  0.0393384807f,
    0.0423759557f,    -0.0450016037f,  -0.0925076604f,  0.0487093925f,   0.313633859f,    0.449999988f,
};

// Sums the power series of the modified Bessel function I0, each term being the last times (x /
// 2k) squared, until a term falls to 1e-12 of the sum. For x = 2 the terms run 1, 1, 0.25, 0.028.
double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; term > sum * 1e-12; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
    }
    return sum;
}

float at(const std::vector<float>& input, std::int64_t inputStart, std::int64_t index) {
    const std::int64_t offset = index - inputStart;
    // The chain's ranges cover every read by construction; a miss is a fault, not a crash.
    if (offset < 0 || offset >= std::int64_t(input.size()))
        throw BandExtensionFailure(BandExtensionFailure::Kind::invalidOutput, "filter input not covered");
    return input[std::size_t(offset)];
}

// The zero-stuffed 48 kHz image of a 24 kHz signal over [from, to).
std::vector<float> zeroStuffed(std::int64_t from, std::int64_t to, std::int64_t n24, const std::vector<float>& input,
                               std::int64_t inputStart) {
    std::vector<float> buffer(static_cast<std::size_t>(to - from), 0.0f);
    // Odd positions and those outside the signal stay zero without a read, so the input need not
    // cover them.
    for (std::int64_t i = from; i < to; ++i)
        if (i >= 0 && i < 2 * n24 && i % 2 == 0) buffer[std::size_t(i - from)] = at(input, inputStart, i / 2);
    return buffer;
}

// Rounds towards minus infinity where plain division truncates: -1 gives -1 and -4 gives -2.
// Ranges that start before the channel need this.
std::int64_t floorDiv3(std::int64_t a) { return a >= 0 ? a / 3 : -((-a + 2) / 3); }

}  // namespace

// A sinc low-pass under a Kaiser window, with fc in cycles per sample. An odd count gives a centre
// tap, where the sinc's 0/0 is replaced by its limit 2 fc. The taps are scaled to sum to gain in
// double and narrowed last.
std::vector<float> FIRFilter::design(int count, double fc, double beta, double gain) {
    if (!(fc > 0 && fc < 0.5) || count % 2 == 0) std::abort();
    const int m = (count - 1) / 2;
    std::vector<double> taps(static_cast<std::size_t>(count));
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        const double x = i - m;
        const double sinc = x == 0 ? 2 * fc : std::sin(2 * M_PI * fc * x) / (M_PI * x);
        const double r = x / m;
        const double window = besselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / besselI0(beta);
        taps[std::size_t(i)] = sinc * window;
        sum += taps[std::size_t(i)];
    }
    std::vector<float> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out[std::size_t(i)] = float(taps[std::size_t(i)] / sum * gain);
    return out;
}

// Exact symmetry lets apply() run the taps forwards without reversing them, and an odd length
// centres the filter on a sample.
FIRFilter::FIRFilter(std::vector<float> t) : taps(std::move(t)) {
    if (taps.size() % 2 == 0 || !std::equal(taps.begin(), taps.end(), taps.rbegin())) std::abort();
}

// Output k sums the input from k * stride on, so the caller must supply (count - 1) * stride +
// taps samples: 10 outputs at stride 2 with 95 taps read 113.
std::vector<float> FIRFilter::apply(const float* input, const FIRFilter& filter, std::int64_t count, int stride) {
    std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
    const std::size_t taps = filter.taps.size();
    const float* t = filter.taps.data();
    for (std::int64_t k = 0; k < count; ++k) {
        const float* x = input + k * stride;
        float sum = 0;
        for (std::size_t m = 0; m < taps; ++m) sum += x[m] * t[m];
        out[std::size_t(k)] = sum;
    }
    return out;
}

namespace Resampling {

const FIRFilter& decimationFilter() {
    static const FIRFilter filter = [] {
        std::vector<float> taps(kDecimationHalf, kDecimationHalf + 48);
        // Starts at 46 so the centre tap, index 47, is not repeated: 48 + 47 = 95 taps.
        for (int i = 46; i >= 0; --i) taps.push_back(kDecimationHalf[i]);
        return FIRFilter(std::move(taps));
    }();
    return filter;
}

const FIRFilter& upsample2Filter() {
    // Gain 2 makes up for the zeros stuffed between samples, which halve the level.
    static const FIRFilter filter(FIRFilter::design(383, 0.23875, 11, 2));
    return filter;
}

const FIRFilter& resample16Filter() {
    static const FIRFilter filter(FIRFilter::design(543, 0.159375, 8.5, 2));
    return filter;
}

const FIRFilter& highBandFilter() {
    static const FIRFilter filter(FIRFilter::design(2047, 0.25104166666666667, 9, 1));
    return filter;
}

// One 15-tap set for each output position between two input samples (0, 1/3, 2/3): a sinc under a
// squared-cosine window. Clamping u puts far taps where the window reaches zero; phase 0 at j = 7
// gives 6.93, cut to 6.
const std::vector<std::vector<float>>& upsample3Bank() {
    static const std::vector<std::vector<float>> bank = [] {
        std::vector<std::vector<float>> phases(3);
        for (int p = 0; p < 3; ++p)
            for (int j = -7; j <= 7; ++j) {
                const double u = std::clamp((j - p / 3.0) * 0.99, -6.0, 6.0);
                const double theta = M_PI * u;
                const double w = std::cos(theta / 6 * 0.5);
                const double s = theta == 0 ? 1.0 : std::sin(theta) / theta;
                phases[std::size_t(p)].push_back(float(w * w * s * 0.99));
            }
        return phases;
    }();
    return bank;
}

std::vector<float> decimate(std::int64_t a, std::int64_t b, std::int64_t channelLength, const SampleReader& read) {
    if (a >= b) return {};
    const FIRFilter& filter = decimationFilter();
    // Output k is centred on sample 2k with 47 taps either side. For [0, 10) the window is [-47,
    // 66), of which just the part inside the channel is read; the rest stays zero.
    const std::int64_t from = 2 * a - 47, to = 2 * (b - 1) + 48;
    std::vector<float> window(static_cast<std::size_t>(to - from), 0.0f);
    const std::int64_t readFrom = std::max<std::int64_t>(from, 0), readTo = std::min(to, channelLength);
    if (readFrom < readTo) {
        const std::vector<float> samples = read(readFrom, readTo);
        if (std::int64_t(samples.size()) != readTo - readFrom)
            throw BandExtensionFailure(BandExtensionFailure::Kind::invalidOutput, "short read");
        std::copy(samples.begin(), samples.end(), window.begin() + std::ptrdiff_t(readFrom - from));
    }
    return FIRFilter::apply(window.data(), filter, b - a, 2);
}

std::vector<float> upsampleBy2(std::int64_t a, std::int64_t b, std::int64_t n24, const std::vector<float>& input,
                               std::int64_t inputStart) {
    const FIRFilter& filter = upsample2Filter();
    const std::vector<float> buffer = zeroStuffed(a - 191, b + 191, n24, input, inputStart);
    return FIRFilter::apply(buffer.data(), filter, b - a);
}

std::vector<float> resample24to16(std::int64_t a, std::int64_t b, std::int64_t n24, const std::vector<float>& input,
                                  std::int64_t inputStart) {
    if (a >= b) return {};
    const FIRFilter& filter = resample16Filter();
    // 16 kHz sample k lies at 3k in the 48 kHz image, with 271 taps either side.
    const std::vector<float> buffer = zeroStuffed(3 * a - 271, 3 * (b - 1) + 272, n24, input, inputStart);
    return FIRFilter::apply(buffer.data(), filter, b - a, 3);
}

std::vector<float> upsampleBy3(std::int64_t a, std::int64_t b, std::int64_t n16, const std::vector<float>& input,
                               std::int64_t inputStart) {
    if (a >= b) return {};
    const auto& bank = upsample3Bank();
    const std::int64_t from = floorDiv3(a) - 7, to = floorDiv3(b - 1) + 8;
    std::vector<float> buffer(static_cast<std::size_t>(to - from), 0.0f);
    for (std::int64_t i = from; i < to; ++i)
        if (i >= 0 && i < n16) buffer[std::size_t(i - from)] = at(input, inputStart, i);
    std::vector<float> out(static_cast<std::size_t>(b - a));
    for (std::int64_t i = a; i < b; ++i) {
        const std::int64_t base = floorDiv3(i) - 7 - from;
        // The remainder is 0 to 2 even for negative i. Output 10 uses phase 1 and input samples -4
        // to 10.
        const auto& phase = bank[std::size_t(i - 3 * floorDiv3(i))];
        float sum = 0;
        for (int k = 0; k < 15; ++k) sum += buffer[std::size_t(base + k)] * phase[std::size_t(k)];
        out[std::size_t(i - a)] = sum;
    }
    return out;
}

}  // namespace Resampling

std::vector<float> renderStudioRange(const BandExtension& band, std::int64_t a, std::int64_t b, std::int64_t n48,
                                     std::int64_t n24, const EnhanceCallback& enhance) {
    (void)n48;
    if (a == b) return {};
    // The first three are the reaches of the 2047-, 383- and 543-tap filters and must change with
    // them; the last is extra extender input on each side, in 48 kHz samples.
    constexpr std::int64_t hC = 1023, hA = 191, hB = 271, context = 148480;
    // Rounds up: 100 samples at 24 kHz give 67 at 16 kHz and a grid of 201, one more than the low
    // band's 200, so the smaller of the two bounds b.
    const std::int64_t n16 = (2 * n24 + 2) / 3, g48 = 3 * n16;
    if (std::min(g48, 2 * n24) < b || a < 0 || b < a)
        throw BandExtensionFailure(BandExtensionFailure::Kind::invalidOutput, "range beyond the channel");
    const std::int64_t lo = std::max<std::int64_t>(a - hC, 0), hi = std::min(b + hC, g48);
    const std::int64_t ctxStart = std::max<std::int64_t>(0, a - hC - context), ctxEnd = std::min(hi + context, g48);
    // Covers the 7 samples either side that upsampleBy3 reads, with a little to spare. Above 23
    // the start cannot go negative: 24 / 3 - 8 = 0.
    const std::int64_t s16Start = ctxStart > 23 ? ctxStart / 3 - 8 : 0;
    const std::int64_t s16End = std::min((ctxEnd + 2) / 3 + 9, n16);
    const std::int64_t e48 = 3 * (s16End - 1) + hB + 1;
    const std::int64_t s48 = std::min(a - hA, 3 * s16Start - hB);
    // In a long channel, a = 480000 and b = 528000 give a context of 330497 to 677503, 16 kHz
    // samples 110157 to 225844 and an enhancer range of 165099 to 338902.
    const std::int64_t from = s48 > 1 ? s48 / 2 - 1 : 0;
    const std::int64_t to = std::min(n24, (std::max(b + hA, e48) + 1) / 2 + 1);

    const std::vector<float> y = enhance(from, to);
    if (std::int64_t(y.size()) != to - from)
        throw BandExtensionFailure(BandExtensionFailure::Kind::invalidOutput, "enhanced length");
    const std::vector<float> low = Resampling::upsampleBy2(a, b, n24, y, from);
    const std::vector<float> y16 = Resampling::resample24to16(s16Start, s16End, n24, y, from);
    const std::vector<float> x48 = Resampling::upsampleBy3(ctxStart, ctxEnd, n16, y16, s16Start);
    const std::vector<float> bwe = band(lo, hi, g48, x48, ctxStart);
    if (std::int64_t(bwe.size()) != hi - lo)
        throw BandExtensionFailure(BandExtensionFailure::Kind::invalidOutput, "extender length");

    // Zeros stand in for extender output beyond the grid, so the filter has full input at either
    // end.
    std::vector<float> buffer(static_cast<std::size_t>(b - a + 2 * hC), 0.0f);
    for (std::int64_t i = a - hC; i < b + hC; ++i)
        if (i >= lo && i < hi) buffer[std::size_t(i - (a - hC))] = bwe[std::size_t(i - lo)];
    const std::vector<float> lp = FIRFilter::apply(buffer.data(), Resampling::highBandFilter(), b - a);
    std::vector<float> out(static_cast<std::size_t>(b - a));
    for (std::int64_t i = 0; i < b - a; ++i) {
        // Subtracting the low-pass leaves the high band. The symmetric filter is centred on each
        // sample, so the two line up with no delay to correct.
        out[std::size_t(i)] = low[std::size_t(i)] + (bwe[std::size_t(a + i - lo)] - lp[std::size_t(i)]);
        if (!std::isfinite(out[std::size_t(i)])) throw BandExtensionFailure(BandExtensionFailure::Kind::invalidOutput);
    }
    return out;
}

std::vector<float> renderStudioRange(BandExtender& band, std::int64_t a, std::int64_t b, std::int64_t n48,
                                     std::int64_t n24, const std::optional<std::string>& key,
                                     const EnhanceCallback& enhance) {
    // The captured references stay valid because the chain runs to its end within this call.
    return renderStudioRange(
        [&](std::int64_t lo, std::int64_t hi, std::int64_t g48, const std::vector<float>& input, std::int64_t start) {
            return band.process(lo, hi, g48, key, input, start);
        },
        a, b, n48, n24, enhance);
}

}  // namespace bc
