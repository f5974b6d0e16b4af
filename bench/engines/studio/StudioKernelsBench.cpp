// Single-core rates of every product shape and kernel the studio network
// runs, each multiplied by how often it runs per second of 48 kHz audio:
// the network's best real-time factor on 8 cores with these kernels and
// perfect scaling (nothing else counted). One core, so that a busy machine
// matters less; best of three runs of at least 0.2 s each.
//
//   [BRINDLECOVE_COMPUTE_THREADS=n] engines_studio_kernels_bench
//
// Prints one `shape: GFLOP/s, s per audio second` line per term, then the
// bound. The shapes are the tiles as they run: trunk tiles of one sequence
// (251 time positions, 241 frequency positions), convolution taps one output
// row at a time (B transposed, accumulating).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/HostRuntime/PooledProducts.h"
#include "engines/StudioNetwork/HalfPrecision.h"
#include "engines/StudioNetwork/MambaKernels.h"
#include "engines/StudioNetwork/MambaLayer.h"
#include "engines/StudioNetwork/ReuseEngine.h"
#include "engines/StudioNetwork/ReuseHalves.h"
#include "engines/StudioNetwork/ReuseSpectrum.h"
#include "engines/StudioNetwork/SEMamba.h"
#include "platform/concurrency/ComputePool.h"
#include "tools/StudioPacks/StudioPackGenerator.h"

#include <mlx/ops.h>
#include <mlx/transforms.h>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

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
    double replaced = 0;  // the same for the portable loops (kernels only)
};

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bc::mlxrt::initialise();  // one BLAS thread per call, as the engine runs them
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
    const double timeTiles = layers / 2 * bins, freqTiles = layers / 2 * frames;
    product("trunk in-projection 251x64x1024", 251, 64, 1024, false, 64, timeTiles);
    product("trunk in-projection 241x64x1024", 241, 64, 1024, false, 64, freqTiles);
    product("trunk x-projection 251x256x36 (x2)", 251, 256, 36, false, 256, 2 * timeTiles);
    product("trunk x-projection 241x256x36 (x2)", 241, 256, 36, false, 256, 2 * freqTiles);
    product("trunk out-projection 251x256x64 (x2)", 251, 256, 64, false, 256, 2 * timeTiles);
    product("trunk out-projection 241x256x64 (x2)", 241, 256, 64, false, 256, 2 * freqTiles);
    product("trunk residual 251x64x64", 251, 64, 64, false, 64, timeTiles);
    product("trunk residual 241x64x64", 241, 64, 64, false, 64, freqTiles);
    product("encoder dense tap 483x64x64", 483, 64, 64, true, 64, encoderRows * 9 * 10);
    product("encoder stride-2 tap 241x64x64", 241, 64, 64, true, 128, frames * 3);
    product("decoder dense tap 241x64x64 (x2)", 241, 64, 64, true, 64, 2 * frames * 9 * 10);
    product("decoder upsample tap 241x64x128 (x2)", 241, 64, 128, true, 64, 2 * frames * 3);
    product("decoder upsample tap 251x64x256 (x2)", 251, 64, 256, true, 64, 2 * 2 * bins * 3);

    // The Mamba kernels on one trunk tile (a time sequence of 251 steps).
    bc::reuse::SequenceGeometry g{1, int(frames), 1, true};
    const std::size_t p = std::size_t(g.positions());
    const auto xz = filled(p * 1024, 3, 1.0f), convWeight = filled(512 * 4, 4, 0.5f), convBias = filled(512, 5, 0.1f);
    const auto projected = filled(2 * p * 36, 6, 0.3f), dt = filled(512 * 4, 7, 0.5f), u = filled(2 * p * 256, 8, 1.0f);
    std::vector<float> aLog(512 * 16), dtBias(512, -3.0f), skip(512, 1.0f), out(2 * p * 256);
    for (std::size_t i = 0; i < aLog.size(); ++i) aLog[i] = std::log(float(1 + i % 16));
    const double tilesPerPiece = positions / double(p) * layers;
    // Each kernel as the network runs it, then the portable loops (the
    // kernels before their AVX-512 forms) on the same data.
    const auto kernel = [&](const std::string& name, double itemsPerCall, const std::function<void()>& fast,
                            const std::function<void()>& portable) {
        const double s = perCall(fast), old = perCall(portable);
        terms.push_back({name + " (G/s; portable loops " + std::to_string(itemsPerCall / old / 1e9).substr(0, 4) + ")",
                         itemsPerCall / s / 1e9, s * tilesPerPiece * piecesPerSecond, old * tilesPerPiece * piecesPerSecond});
    };
    kernel("trunk convolution+SiLU kernel, channel-steps", 2.0 * p * 256,
           [&] { bc::reuse::mambaConvUnits(xz.data(), convWeight.data(), convBias.data(), out.data(), g, 0, 2 * g.sequences()); },
           [&] {
               bc::reuse::mambaConvUnitsPortable(xz.data(), convWeight.data(), convBias.data(), out.data(), g, 0,
                                                 2 * g.sequences());
           });
    const auto scan = [&](auto function, bc::reuse::ReuseMode mode) {
        return [&, function, mode] {
            function(xz.data(), aLog.data(), projected.data(), dt.data(), dtBias.data(), u.data(), skip.data(), out.data(), g,
                     mode, 0, 2 * g.sequences());
        };
    };
    kernel("trunk scan kernel (foldShared), state updates", 2.0 * p * 256 * 16,
           scan(bc::reuse::mambaScanUnits, bc::reuse::ReuseMode::foldShared),
           scan(bc::reuse::mambaScanUnitsPortable, bc::reuse::ReuseMode::foldShared));

    double total = 0, portable = 0;
    for (const Term& t : terms) {
        std::printf("%s: %.2f, %.3f s per audio second\n", t.name.c_str(), t.rate, t.perSecond);
        total += t.perSecond;
        portable += t.replaced > 0 ? t.replaced : t.perSecond;
    }
    std::printf("one_core_s_per_audio_second: %.2f (with the portable loops %.2f)\n", total, portable);
    std::printf("best_rtf_8_cores: %.3f (perfect scaling of these kernels; with the portable loops %.3f)\n", total / 8,
                portable / 8);

    // One whole trunk layer pair (time, then frequency) of a piece on the
    // compute pool, its size from BRINDLECOVE_COMPUTE_THREADS: against the
    // sum of its terms above, the pool's scaling.
    bc::reuse::MambaLayerWeights layer;
    const auto array = [](const std::vector<float>& v, mlx::core::Shape shape) {
        return mlx::core::array(v.data(), std::move(shape), mlx::core::float32);
    };
    layer.inputT = array(filled(64 * 1024, 11, 0.125f), {64, 1024});
    layer.conv = array(convWeight, {512, 4});
    layer.convBias = array(convBias, {512});
    layer.projectedT = array(filled(2 * 256 * 36, 12, 0.0625f), {2, 256, 36});
    layer.outputT = array(filled(2 * 256 * 64, 13, 0.0625f), {2, 256, 64});
    layer.dt = array(dt, {512, 4});
    layer.deltaBias = array(dtBias, {512});
    layer.aLog = array(aLog, {512, 16});
    layer.skip = array(skip, {512});
    layer.separateT = array(filled(2 * 256 * 64, 14, 0.0625f), {2, 256, 64});
    layer.residualT = array(filled(64 * 64, 15, 0.125f), {64, 64});
    layer.outputProjT = array(filled(128 * 64, 16, 0.09f), {128, 64});
    layer.outputProjBias = array(filled(64, 17, 0.1f), {64});
    layer.normWeight = array(std::vector<float>(64, 1.0f), {64});
    layer.normBias = array(std::vector<float>(64, 0.0f), {64});
    const mlx::core::array x = array(filled(std::size_t(positions) * 64, 18, 1.0f), {1, int(frames), int(bins), 64});
    const auto runPair = [&] {
        std::lock_guard lock(bc::mlxrt::mlxLock());
        mlx::core::array y = bc::reuse::mambaLayerTiled(x, layer, true, bc::reuse::ReuseMode::foldShared);
        y = bc::reuse::mambaLayerTiled(y, layer, false, bc::reuse::ReuseMode::foldShared);
        mlx::core::eval(y);
    };
    const double pair = perCall(runPair);
    // The process's processor time over the wall time of one more pair: the
    // cores the pair kept busy. Below the thread count, threads waited (for
    // each other, or on a busy machine for a core); the single-core terms
    // above count none of that.
    const double cpuBefore = processSeconds();
    const auto pairStart = Clock::now();
    runPair();
    const double pairWall = seconds(pairStart), pairCpu = processSeconds() - cpuBefore;
    std::printf("trunk_layer_pair_cores_busy: %.2f of %zu (%.3f s of processor time in %.3f s)\n", pairCpu / pairWall,
                bc::ComputePool::shared().threads(), pairCpu, pairWall);
    double trunkTerms = 0;
    for (const Term& t : terms)
        if (t.name.rfind("trunk", 0) == 0) trunkTerms += t.perSecond;
    const double pairsPerSecond = layers / 2 * piecesPerSecond;
    std::printf("trunk_layer_pair_s: %.3f on %zu threads (%.3f s per audio second; the single-core terms %.3f, /%zu = %.3f)\n",
                pair, bc::ComputePool::shared().threads(), pair * pairsPerSecond, trunkTerms,
                bc::ComputePool::shared().threads(), trunkTerms / double(bc::ComputePool::shared().threads()));
    // The scan tile above as independent work (its own output per tile) on
    // one thread and on the pool: how far work with no barrier and no
    // shared writes scales on this machine as it is now, to read the layer
    // pair's scaling against (a busy machine gives the pool fewer cores).
    {
        constexpr std::size_t tiles = 64;
        std::vector<std::vector<float>> outs(tiles, std::vector<float>(out.size()));
        const auto body = [&](std::size_t begin, std::size_t end) {
            for (std::size_t t = begin; t < end; ++t)
                bc::reuse::mambaScanUnits(xz.data(), aLog.data(), projected.data(), dt.data(), dtBias.data(), u.data(),
                                          skip.data(), outs[t].data(), g, bc::reuse::ReuseMode::foldShared, 0,
                                          2 * g.sequences());
        };
        bc::ComputePool one(1);
        const double alone = perCall([&] { one.parallelFor(tiles, 1, body); });
        const double pooled = perCall([&] { bc::ComputePool::shared().parallelFor(tiles, 1, body); });
        std::printf("independent_scan_tiles_speedup: %.2f on %zu threads\n", alone / pooled,
                    bc::ComputePool::shared().threads());
    }

    // The encoder and the decoders of one piece on the pool, against their
    // tap products above (their other work: instance norms, activations).
    const bc::reuse::SEMamba network = bc::reuse::loadSEMamba(bc::studiopacks::networkWeights({}), bc::reuse::ReuseMode::foldShared);
    std::vector<float> piece(120000);
    {
        std::mt19937 generator(9);
        std::normal_distribution<float> noise(0.0f, 0.1f);
        for (float& v : piece) v = noise(generator);
    }
    const auto [magnitude, phase] = bc::reuse::reuseSpectrum(piece);
    mlx::core::array encoded = mlx::core::array(0.0f);
    const auto stage = [](const std::function<mlx::core::array()>& build) {
        const auto start = Clock::now();
        std::lock_guard lock(bc::mlxrt::mlxLock());
        mlx::core::array out = build();
        mlx::core::eval(out);
        return std::make_pair(out, seconds(start));
    };
    const auto [e, encoderSeconds] = stage([&] { return network.encoder(bc::reuse::encoderInput(magnitude, phase)); });
    encoded = e;
    const auto [d, decoderSeconds] = stage([&] {
        return mlx::core::stack({bc::reuse::decoderCrop(network.magDecoder(encoded), 1001),
                                 bc::reuse::decoderCrop(network.phaseDecoder(encoded), 1001)});
    });
    double encoderTerms = 0, decoderTerms = 0;
    for (const Term& t : terms) {
        if (t.name.rfind("encoder", 0) == 0) encoderTerms += t.perSecond / piecesPerSecond;
        if (t.name.rfind("decoder", 0) == 0) decoderTerms += t.perSecond / piecesPerSecond;
    }
    const double threads = double(bc::ComputePool::shared().threads());
    std::printf("encoder_stage_s: %.3f on %.0f threads (its tap products on one core %.3f, /%.0f = %.3f)\n", encoderSeconds,
                threads, encoderTerms, threads, encoderTerms / threads);
    std::printf("decoders_stage_s: %.3f on %.0f threads (their tap products on one core %.3f, /%.0f = %.3f)\n", decoderSeconds,
                threads, decoderTerms, threads, decoderTerms / threads);
    return 0;
}
