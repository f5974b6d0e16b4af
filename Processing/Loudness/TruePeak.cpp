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
inline void storePeaks(float* out, const float* x, Floats8& a0, Floats8& a1, Floats8& a2) {
    Floats8 v;
    load8(v, x);
    makeMagnitude(v);
    makeMagnitude(a0);
    makeMagnitude(a1);
    makeMagnitude(a2);
    const Floats8 first = v < a0 ? a0 : v;
    const Floats8 second = a1 < a2 ? a2 : a1;
    const Floats8 best = first < second ? second : first;
    std::memcpy(out, &best, sizeof best);
}

__attribute__((target_clones("avx2", "default"))) std::ptrdiff_t peaksInteriorLanes(const float* x,
                                                                                    std::ptrdiff_t first,
                                                                                    std::ptrdiff_t last, float* out,
                                                                                    const Phases& ph) {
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
        storePeaks(out + j, x + j, a0, a1, a2);
        storePeaks(out + j + 8, x + j + 8, b0, b1, b2);
    }
    return j;
}

void peaksInterior(const float* x, std::ptrdiff_t first, std::ptrdiff_t last, float* out, const Phases& ph) {
    for (std::ptrdiff_t j = peaksInteriorLanes(x, first, last, out, ph); j < last; ++j)
        out[j] = peakAt(x, last + 8, j, ph);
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
    if (gate > 0.0f) {
        // Interpolate only within 8 samples of a magnitude at or above the gate.
        std::ptrdiff_t lastLoud = -1000;
        std::vector<std::ptrdiff_t> nextLoud(static_cast<std::size_t>(n));
        std::ptrdiff_t next = n + 1000;
        for (std::ptrdiff_t j = n - 1; j >= 0; --j) {
            if (std::fabs(x[j]) >= gate) next = j;
            nextLoud[static_cast<std::size_t>(j)] = next;
        }
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            if (std::fabs(x[j]) >= gate) lastLoud = j;
            const bool near = j - lastLoud <= 8 || nextLoud[static_cast<std::size_t>(j)] - j <= 8;
            out[static_cast<std::size_t>(j)] = near ? peakAt(x, n, j, ph) : std::fabs(x[j]);
        }
        return;
    }
    const std::ptrdiff_t first = 7;
    const std::ptrdiff_t last = n - 8;  // exclusive: j + 8 <= n - 1
    // Every output depends on its own neighbourhood only, summed in the same
    // order wherever a piece starts: pieces on the pool give the same values.
    const std::size_t grain = ComputePool::grainFor(static_cast<std::size_t>(n), kPieceSamples);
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
