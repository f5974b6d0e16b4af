// Single-core rates of every product shape and kernel the studio network
// runs, each multiplied by how often it runs per second of 48 kHz audio:
// the network's best real-time factor on 8 cores with these kernels and
// perfect scaling (nothing else counted). One core, so that a busy machine
// matters less; best of three runs of at least 0.2 s each.
//
//   engines_studio_kernels_bench
//
// Prints one `shape: GFLOP/s, s per audio second` line per term, then the
// bound. The shapes are the tiles as they run: trunk tiles of 2 sequences
// (502 time positions, 482 frequency positions), convolution taps one output
// row at a time (B transposed, accumulating).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engines/Reuse/HalfPrecision.h"
#include "engines/Reuse/MambaKernels.h"
#include "engines/Reuse/MambaLayer.h"
#include "engines/Reuse/ReuseEngine.h"
#include "engines/Reuse/ReuseHalves.h"
#include "engines/Runtime/PooledProducts.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Seconds per call of `body`: best of three runs of at least 0.2 s.
double perCall(const std::function<void()>& body) {
    body();
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        int calls = 0;
        const auto start = Clock::now();
        do {
            body();
            ++calls;
        } while (seconds(start) < 0.2);
        best = std::min(best, seconds(start) / calls);
    }
    return best;
}

std::vector<float> filled(std::size_t n, std::uint32_t seed, float scale) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = bc::reuse::roundToHalf(d(generator));
    return v;
}

struct Term {
    std::string name;
    double rate;       // GFLOP/s, or G state updates/s
    double perSecond;  // seconds of one core per second of audio
};

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double frames = bc::reuse::kTrunkFrames, bins = bc::reuse::kTrunkBins;
    const double encoderRows = bc::reuse::kWindowFrames + 2;
    const double positions = frames * bins;
    const double layers = 2.0 * 30;  // 30 blocks of a time and a frequency layer
    const double piecesPerSecond = 48000.0 / double(2 * bc::reuse::kPieceStride);
    std::vector<Term> terms;

    // A product as it runs: `calls` per piece of m x k x n.
    const auto product = [&](const std::string& name, int m, int k, int n, bool transposed, std::size_t lda,
                             double callsPerPiece) {
        const auto a = filled(std::size_t(m) * lda, 1, 1.0f), b = filled(std::size_t(k) * n, 2, 0.1f);
        std::vector<float> c(std::size_t(m) * n);
        const double s = perCall([&] {
            bc::mlxrt::tileProduct(a.data(), lda, b.data(), transposed ? std::size_t(k) : std::size_t(n), transposed,
                                   c.data(), std::size_t(n), m, k, n, transposed);
        });
        const double flop = 2.0 * m * k * n;
        terms.push_back({name, flop / s / 1e9, s * callsPerPiece * piecesPerSecond});
    };
    const double timeTiles = layers / 2 * std::ceil(bins / 2), freqTiles = layers / 2 * std::ceil(frames / 2);
    product("trunk in-projection 502x64x1024", 502, 64, 1024, false, 64, timeTiles);
    product("trunk in-projection 482x64x1024", 482, 64, 1024, false, 64, freqTiles);
    product("trunk x-projection 502x256x36 (x2)", 502, 256, 36, false, 256, 2 * timeTiles);
    product("trunk x-projection 482x256x36 (x2)", 482, 256, 36, false, 256, 2 * freqTiles);
    product("trunk out-projection 502x256x64 (x2)", 502, 256, 64, false, 256, 2 * timeTiles);
    product("trunk out-projection 482x256x64 (x2)", 482, 256, 64, false, 256, 2 * freqTiles);
    product("trunk residual 502x64x64", 502, 64, 64, false, 64, timeTiles);
    product("trunk residual 482x64x64", 482, 64, 64, false, 64, freqTiles);
    product("encoder dense tap 483x64x64", 483, 64, 64, true, 64, encoderRows * 9 * 10);
    product("encoder stride-2 tap 241x64x64", 241, 64, 64, true, 128, frames * 3);
    product("decoder dense tap 241x64x64 (x2)", 241, 64, 64, true, 64, 2 * frames * 9 * 10);
    product("decoder upsample tap 241x64x128 (x2)", 241, 64, 128, true, 64, 2 * frames * 3);
    product("decoder upsample tap 251x64x256 (x2)", 251, 64, 256, true, 64, 2 * 2 * bins * 3);

    // The Mamba kernels on one trunk tile (2 time sequences of 251 steps).
    bc::reuse::SequenceGeometry g{1, int(frames), 2, true};
    const std::size_t p = std::size_t(g.positions());
    const auto xz = filled(p * 1024, 3, 1.0f), convWeight = filled(512 * 4, 4, 0.5f), convBias = filled(512, 5, 0.1f);
    const auto projected = filled(2 * p * 36, 6, 0.3f), dt = filled(512 * 4, 7, 0.5f), u = filled(2 * p * 256, 8, 1.0f);
    std::vector<float> aLog(512 * 16), dtBias(512, -3.0f), skip(512, 1.0f), out(2 * p * 256);
    for (std::size_t i = 0; i < aLog.size(); ++i) aLog[i] = std::log(float(1 + i % 16));
    const double tilesPerPiece = positions / double(p) * layers;
    using Conv = decltype(&bc::reuse::mambaConvUnits);
    for (const auto& [name, conv, counted] :
         {std::tuple<const char*, Conv, bool>{"trunk convolution+SiLU kernel", bc::reuse::mambaConvUnits, true},
          std::tuple<const char*, Conv, bool>{"portable convolution+SiLU loops", bc::reuse::mambaConvUnitsPortable, false}}) {
        const double s = perCall([&] { conv(xz.data(), convWeight.data(), convBias.data(), out.data(), g, 0, 2 * g.sequences()); });
        terms.push_back({std::string(name) + " (G channel-steps/s)", 2.0 * p * 256 / s / 1e9,
                         counted ? s * tilesPerPiece * piecesPerSecond : 0.0});
    }
    // The scan as the network runs it, then the portable loops it replaced
    // (for comparison only: not counted).
    using Scan = decltype(&bc::reuse::mambaScanUnits);
    const struct {
        const char* name;
        Scan scan;
        bc::reuse::ReuseMode mode;
        bool counted;
    } scans[] = {
        {"trunk scan kernel, foldShared", bc::reuse::mambaScanUnits, bc::reuse::ReuseMode::foldShared, true},
        {"trunk scan kernel, wideScan", bc::reuse::mambaScanUnits, bc::reuse::ReuseMode::wideScan, false},
        {"portable scan loops, foldShared", bc::reuse::mambaScanUnitsPortable, bc::reuse::ReuseMode::foldShared, false},
    };
    for (const auto& scan : scans) {
        const double s = perCall([&] {
            scan.scan(xz.data(), aLog.data(), projected.data(), dt.data(), dtBias.data(), u.data(), skip.data(), out.data(),
                      g, scan.mode, 0, 2 * g.sequences());
        });
        terms.push_back({std::string(scan.name) + " (G state updates/s)", 2.0 * p * 256 * 16 / s / 1e9,
                         scan.counted ? s * tilesPerPiece * piecesPerSecond : 0.0});
    }

    double total = 0;
    for (const Term& t : terms) {
        std::printf("%s: %.2f, %.3f s per audio second\n", t.name.c_str(), t.rate, t.perSecond);
        total += t.perSecond;
    }
    std::printf("one_core_s_per_audio_second: %.2f\n", total);
    std::printf("best_rtf_8_cores: %.3f (perfect scaling of these kernels; foldShared)\n", total / 8);
    return 0;
}
