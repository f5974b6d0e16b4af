#include "Processing/Loudness/TruePeak.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <stdexcept>

#include "platform/concurrency/ComputePool.h"

namespace bc {
namespace {

double besselI0(double z) {
    double sum = 0.0;
    double term = 1.0;  // (z/2)^i / i!
    for (int i = 0; i < 40; ++i) {
        if (i > 0) term *= (z / 2.0) / i;
        sum += term * term;
    }
    return sum;
}

std::array<float, 63> makeKernel() {
    std::array<float, 63> kernel{};
    const double norm = besselI0(8.0);
    for (int k = 0; k < 63; ++k) {
        const double u = (k - 31) / 4.0;
        const double sinc = u == 0.0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
        const double r = (k - 31) / 31.0;
        kernel[static_cast<std::size_t>(k)] = static_cast<float>(sinc * besselI0(8.0 * std::sqrt(1.0 - r * r)) / norm);
    }
    return kernel;
}

// Samples per piece of work on the compute pool, at the least.
constexpr std::size_t kPieceSamples = 65536;

// weights[p][m] multiplies x[j + 8 - m] for the point (p + 1) / 4 after j.
struct Phases {
    float weights[3][16];
};

const Phases& phases() {
    static const Phases table = [] {
        Phases t{};
        const auto& kernel = truePeakKernel();
        for (int p = 0; p < 3; ++p)
            for (int m = 0; m < 16; ++m) t.weights[p][m] = kernel[static_cast<std::size_t>(p + 4 * m)];
        return t;
    }();
    return table;
}

// One sample, leaving out taps that fall outside the list.
float peakAt(const float* x, std::ptrdiff_t n, std::ptrdiff_t j, const Phases& ph) {
    float best = std::fabs(x[j]);
    for (int p = 0; p < 3; ++p) {
        float sum = 0.0f;
        for (int m = 0; m < 16; ++m) {
            const std::ptrdiff_t index = j + 8 - m;
            if (index < 0 || index >= n) continue;
            sum += ph.weights[p][m] * x[index];
        }
        best = std::max(best, std::fabs(sum));
    }
    return best;
}

// Samples whose every tap lies inside the list, sixteen at a time so the
// compiler keeps the three phase sums in vector registers; the sums run in
// the same order as peakAt, so results agree. Built for AVX2 as well, picked
// at load time (AVX-512 lowered the clock of the scalar work around it); this
// file is compiled without contracting products and sums, so every build rounds
// alike. Calls nothing, so the wide registers are cleared once on the way out.
// Returns where it stopped.
constexpr std::ptrdiff_t kLanes = 16;

typedef float Floats8 __attribute__((vector_size(32)));
typedef std::int32_t Ints8 __attribute__((vector_size(32)));

// Helpers take and give vectors by reference, so no vector crosses a call
// between the plain and the AVX2 builds.
inline void load8(Floats8& v, const float* p) { std::memcpy(&v, p, sizeof v); }

inline void makeMagnitude(Floats8& v) {
    Ints8 bits;
    std::memcpy(&bits, &v, sizeof v);
    bits &= 0x7fffffff;
    std::memcpy(&v, &bits, sizeof v);
}

// The sixteen peaks at x[0 ... 15] from the three phase sums of each half,
// as std::max: the later value where the earlier is smaller.
// `inTurn` takes the maxima one after another as peakAt does, else in
// pairs as the first interior loop did (the two differ only for NaN).
inline void storePeaks(float* out, const float* x, Floats8& a0, Floats8& a1, Floats8& a2, bool inTurn) {
    Floats8 v;
    load8(v, x);
    makeMagnitude(v);
    makeMagnitude(a0);
    makeMagnitude(a1);
    makeMagnitude(a2);
    Floats8 best;
    if (inTurn) {
        best = v < a0 ? a0 : v;
        best = best < a1 ? a1 : best;
        best = best < a2 ? a2 : best;
    } else {
        const Floats8 first = v < a0 ? a0 : v;
        const Floats8 second = a1 < a2 ? a2 : a1;
        best = first < second ? second : first;
    }
    std::memcpy(out, &best, sizeof best);
}

__attribute__((target_clones("avx2", "default")))
std::ptrdiff_t peaksInteriorLanes(const float* x, std::ptrdiff_t first, std::ptrdiff_t last, float* out,
                                  const Phases& ph, bool inTurn) {
    std::ptrdiff_t j = first;
    for (; j + kLanes <= last; j += kLanes) {
        Floats8 a0 = {}, a1 = {}, a2 = {}, b0 = {}, b1 = {}, b2 = {};
        for (int m = 0; m < 16; ++m) {
            const float w0 = ph.weights[0][m], w1 = ph.weights[1][m], w2 = ph.weights[2][m];
            const float* src = x + j + 8 - m;
            Floats8 lo, hi;
            load8(lo, src);
            load8(hi, src + 8);
            a0 += w0 * lo;
            a1 += w1 * lo;
            a2 += w2 * lo;
            b0 += w0 * hi;
            b1 += w1 * hi;
            b2 += w2 * hi;
        }
        storePeaks(out + j, x + j, a0, a1, a2, inTurn);
        storePeaks(out + j + 8, x + j + 8, b0, b1, b2, inTurn);
    }
    return j;
}

void peaksInterior(const float* x, std::ptrdiff_t first, std::ptrdiff_t last, float* out, const Phases& ph) {
    for (std::ptrdiff_t j = peaksInteriorLanes(x, first, last, out, ph, false); j < last; ++j)
        out[j] = peakAt(x, last + 8, j, ph);
}

// The gated peaks of [a, b) of the n samples: peakAt within 8 samples of a
// magnitude at or above the gate, the magnitude elsewhere. Each output looks
// 8 samples either side only, so pieces give the same values.
void gatedPeaks(const float* x, std::ptrdiff_t n, std::ptrdiff_t a, std::ptrdiff_t b, float gate, float* out,
                const Phases& ph) {
    std::vector<std::uint8_t> near(static_cast<std::size_t>(b - a), 0);
    std::ptrdiff_t covered = a;  // [a, covered) is marked as far as it goes
    for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(a - 8, 0); k < std::min(b + 8, n); ++k) {
        if (!(std::fabs(x[k]) >= gate)) continue;
        const std::ptrdiff_t to = std::min(k + 9, b);
        for (std::ptrdiff_t j = std::max(k - 8, covered); j < to; ++j) near[static_cast<std::size_t>(j - a)] = 1;
        covered = std::max(covered, to);
    }
    std::ptrdiff_t j = a;
    while (j < b) {
        std::ptrdiff_t end = j;
        const std::uint8_t kind = near[static_cast<std::size_t>(j - a)];
        while (end < b && near[static_cast<std::size_t>(end - a)] == kind) ++end;
        if (kind == 0) {
            for (; j < end; ++j) out[j] = std::fabs(x[j]);
            continue;
        }
        // Taps fall outside the list before sample 7 and after n - 9.
        for (; j < std::min<std::ptrdiff_t>(end, 7); ++j) out[j] = peakAt(x, n, j, ph);
        const std::ptrdiff_t interiorEnd = std::min(end, n - 8);
        if (j < interiorEnd) j = peaksInteriorLanes(x, j, interiorEnd, out, ph, true);
        for (; j < end; ++j) out[j] = peakAt(x, n, j, ph);
    }
}

}  // namespace

const std::array<float, 63>& truePeakKernel() {
    static const std::array<float, 63> kernel = makeKernel();
    return kernel;
}

void truePeakSamplesInto(std::span<const float> samples, float gate, std::span<float> out) {
    const auto n = static_cast<std::ptrdiff_t>(samples.size());
    if (out.size() < samples.size()) throw std::invalid_argument("truePeakSamplesInto: output too short");
    const float* x = samples.data();
    if (n <= 16) {
        for (std::ptrdiff_t j = 0; j < n; ++j) out[static_cast<std::size_t>(j)] = std::fabs(x[j]);
        return;
    }
    const Phases& ph = phases();
    const std::size_t grain = ComputePool::grainFor(static_cast<std::size_t>(n), kPieceSamples);
    if (gate > 0.0f) {
        ComputePool::shared().parallelFor(static_cast<std::size_t>(n), grain, [&](std::size_t begin, std::size_t end) {
            gatedPeaks(x, n, static_cast<std::ptrdiff_t>(begin), static_cast<std::ptrdiff_t>(end), gate, out.data(), ph);
        });
        return;
    }
    const std::ptrdiff_t first = 7;
    const std::ptrdiff_t last = n - 8;  // exclusive: j + 8 <= n - 1
    // Every output depends on its own neighbourhood only, summed in the same
    // order wherever a piece starts: pieces on the pool give the same values.
    ComputePool::shared().parallelFor(static_cast<std::size_t>(n), grain, [&](std::size_t begin, std::size_t end) {
        const auto a = static_cast<std::ptrdiff_t>(begin), b = static_cast<std::ptrdiff_t>(end);
        for (std::ptrdiff_t j = a; j < std::min(b, first); ++j) out[static_cast<std::size_t>(j)] = peakAt(x, n, j, ph);
        const std::ptrdiff_t from = std::max(a, first), to = std::min(b, last);
        if (from < to) peaksInterior(x, from, to, out.data(), ph);
        for (std::ptrdiff_t j = std::max(a, last); j < b; ++j) out[static_cast<std::size_t>(j)] = peakAt(x, n, j, ph);
    });
}

std::vector<float> truePeakSamples(std::span<const float> samples, float gate) {
    std::vector<float> out(samples.size());
    truePeakSamplesInto(samples, gate, out);
    return out;
}

}  // namespace bc
