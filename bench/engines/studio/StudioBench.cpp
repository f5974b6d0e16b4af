// Speed and memory of the studio engine on generated full-size packs (no
// trained weights exist; the figures are the network's cost, not its
// quality): load time, the stages of one 5 s piece, the network's GFLOP/s
// against a 2048³ sgemm of the same run, the compiled halves against the
// in-process ones, and the real-time factor of cleaning noisy speech as two
// chunks under one key, on 2 threads and on all cores (each in a child
// process, since the compute pool is sized once per process).
//
//   engines_studio_bench [seconds of audio, default 120]
//
// Prints `name: value` lines; the last is the RTF on all cores.
//
// The arithmetic, from the network's shapes (networkCost below). A 5 s piece
// at 24 kHz is 1,001 frames: the encoder works on 1,003 x 483 positions
// (dense block 9·64·64·(1+2+3+4) multiply-adds each: 0.179 T), the trunk on
// 251 x 241 = 60,491 positions through 60 bidirectional layers (in-projection
// 64x1024, x-projection 2x256x36, dt 2x256x4, convolution 512x4, output
// 2x256x64, residual 64x64: 7.6 G multiply-adds a layer, 0.456 T) plus
// 2·256·16 state updates per position and layer (29.7 G, each an exp and
// three multiply-adds), the two decoders 59.5 G. Pieces start every 114,000
// samples (4.75 s), so one second of 48 kHz audio costs about 0.146 T
// multiply-adds (0.29 TFLOP) and 6.25 G state updates.
//
// The bound, term by term (engines_studio_kernels_bench: each product shape
// as the network tiles it and each kernel, on one core, best of three, times
// its count per second of audio, divided by 8 for perfect scaling). Measured
// on a busy machine (load 15-17 on 8 cores), one core, seconds per second of
// audio: in-projection 502/482x64x1024 at 104-111 GFLOP/s 0.93, x-projection
// 256x36 at 98 GFLOP/s 0.29, out-projection 256x64 at 123 GFLOP/s 0.41,
// residual 0.06, encoder dense taps 483x64x64 at 116 GFLOP/s 0.65, decoder
// taps at 110-120 GFLOP/s 0.22, convolution+SiLU kernel 0.84 G channel-steps/s
// 0.47, scan kernel 2.64 G state updates/s 2.37: 5.40 s, RTF 0.68 on 8 cores.
// The kernels before their AVX-512 forms (0.59 and 1.66 G/s in the same run)
// gave 6.97 s, RTF 0.87 (an earlier, quieter run: 7.47 s, RTF 0.93). The
// products already run at 85-105 % of a 2048³ sgemm's single-core rate, so a
// better product kernel would gain at most about 0.02 of RTF (in-projection
// at the full rate); the scan stays the largest term. Not counted: the
// encoder's and decoders' other work (instance norms, float16 widening,
// roundings), which the kernel bench gives as the stage time on one core
// against its tap products (about 2.1 s a piece more for the encoder and 1.6 s
// for the decoders, 0.44 and 0.34 s per second of audio, busy machine; the
// encoder's was 8.9 s before the float16 conversions and the norm's loops were
// vectorised), and what the pool loses to imperfect scaling
// (best_rtf_8_cores below is the products at the 2048³ rate plus the scan).

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/BandExtension/BandExtender.h"
#include "engines/HostRuntime/MlxMemory.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/HostRuntime/PooledProducts.h"
#include "engines/Studio/StudioChain.h"
#include "engines/Studio/StudioEngine.h"
#include "engines/StudioNetwork/MambaKernels.h"
#include "engines/StudioNetwork/ReuseCNN.h"
#include "engines/StudioNetwork/ReuseEngine.h"
#include "engines/StudioNetwork/ReuseHalves.h"
#include "engines/StudioNetwork/ReuseSpectrum.h"
#include "engines/StudioNetwork/SEMamba.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/fs/TemporaryFolder.h"
#include "tests/engines/DeepFilter/RawSamples.h"
#include "tools/StudioPacks/StudioPackGenerator.h"

namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;
using bc::testing::shellQuoted;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Multiply-adds of one full piece, per part, and the scan's state updates.
struct NetworkCost {
    double encoder = 0, trunk = 0, decoders = 0, stateUpdates = 0;
    double products() const { return encoder + trunk + decoders; }
};

NetworkCost networkCost(int blocks) {
    const double height = bc::reuse::kWindowFrames + 2, width = 483;  // the encoder's input rows and bins
    const double frames = bc::reuse::kTrunkFrames, bins = bc::reuse::kTrunkBins;
    const double dense = 9.0 * 64 * 64 * (1 + 2 + 3 + 4);  // per position of a dense block
    NetworkCost cost;
    cost.encoder = height * width * (2.0 * 64 + dense) + frames * bins * 3 * 64 * 64;
    const double positions = frames * bins;
    const double layer = positions * (64.0 * 1024 + 512 * 4 + 2 * 256 * 36 + 2 * 256 * 4 + 2 * 256 * 64 + 64 * 64);
    cost.trunk = 2.0 * blocks * layer;
    cost.stateUpdates = 2.0 * blocks * positions * 2 * 256 * 16;
    const double decoder = positions * (dense + 3 * 64 * 128) + (2 * bins) * frames * 3 * 64 * 256;
    cost.decoders = 2 * decoder + 4 * frames * 2 * bins * 64 * 3;  // plus the three pointwise outputs
    return cost;
}

// Single-threaded rates of this machine: sgemm 2048³ in GFLOP/s and the scan
// kernel in state updates per second (best of three).
double singleCoreSgemm() {
    const int n = 2048;
    std::vector<float> a(std::size_t(n) * n, 0.5f), b(a.size(), 0.25f), c(a.size());
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        const auto t = Clock::now();
        bc::mlxrt::tileProduct(a.data(), n, b.data(), n, false, c.data(), n, n, n, n, false);
        best = std::min(best, seconds(t));
    }
    return 2.0 * n * n * n / best / 1e9;
}

double singleCoreScan() {
    bc::reuse::SequenceGeometry g{1, 251, 8, true};
    const std::size_t positions = std::size_t(g.positions());
    std::mt19937 generator(3);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> xz(positions * 1024), aLog(512 * 16), projected(2 * positions * 36), dt(512 * 4), dtBias(512, -3.0f),
        u(2 * positions * 256), skip(512, 1.0f), out(u.size());
    for (float& v : xz) v = d(generator);
    for (float& v : projected) v = 0.3f * d(generator);
    for (float& v : dt) v = 0.5f * d(generator);
    for (float& v : u) v = d(generator);
    for (std::size_t i = 0; i < aLog.size(); ++i) aLog[i] = std::log(float(1 + i % 16));
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        const auto t = Clock::now();
        bc::reuse::mambaScanUnits(xz.data(), aLog.data(), projected.data(), dt.data(), dtBias.data(), u.data(), skip.data(),
                                  out.data(), g, bc::reuse::ReuseMode::foldShared, 0, 2 * g.sequences());
        best = std::min(best, seconds(t));
    }
    return 2.0 * double(positions) * 256 * 16 / best;
}


std::vector<float> noisySpeech(const std::filesystem::path& folder, std::size_t frames) {
    const auto wav = folder / "speech.wav", raw = folder / "speech.f32";
    const std::string speak = "espeak-ng -v en-us -w " + shellQuoted(wav) +
                              " 'A studio benchmark reads a long sentence about rivers, clocks, winter markets and the "
                              "quiet work of keeping a small boat dry.' > /dev/null 2>&1";
    const std::string convert = "sox " + shellQuoted(wav) + " -r 48000 -c 1 -e floating-point -b 32 -t raw " +
                                shellQuoted(raw) + " > /dev/null 2>&1";
    std::vector<float> once;
    if (std::system(speak.c_str()) == 0 && std::system(convert.c_str()) == 0) once = bc::testing::readRawSamples(raw);
    std::mt19937 generator(5);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) out[i] = (once.empty() ? 0.0f : 0.5f * once[i % once.size()]) + noise(generator);
    return out;
}

// The process's peak resident set (VmHWM), in MiB.
double peakRssMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

bc::StudioEngine::Options options(const bc::studiopacks::StudioFolder& digests) {
    bc::StudioEngine::Options o;
    o.networkDigest = digests.networkDigest;
    o.extenderDigest = digests.extenderDigest;
    return o;
}

// The child: clean `seconds` of audio as two chunks under one key; prints the RTF.
int cleanRun(const std::filesystem::path& folder, const bc::studiopacks::StudioFolder& digests, double audioSeconds) {
    bc::mlxrt::setCacheLimit(256u << 20);
    const std::size_t frames = std::size_t(audioSeconds * 48000);
    const std::vector<float> input = noisySpeech(folder, frames);
    bc::StudioEngine engine(folder, options(digests));
    const bc::SampleReader read = [&](std::int64_t a, std::int64_t b) {
        return std::vector<float>(input.begin() + a, input.begin() + b);
    };
    const auto start = Clock::now();
    const std::int64_t half = std::int64_t(frames / 2);
    engine.process(0, half, std::int64_t(frames), std::string("bench|ch0"), read, bc::neverCancelled);
    engine.process(half, std::int64_t(frames), std::int64_t(frames), std::string("bench|ch0"), read, bc::neverCancelled);
    std::printf("%.3f %.1f %zu %.1f\n", seconds(start) / audioSeconds, peakRssMiB(), bc::ComputePool::shared().threads(),
                double(bc::mlxrt::peakMemoryBytes()) / 1048576.0);
    return 0;
}

bool childRun(const char* self, const std::filesystem::path& folder, double audioSeconds, const char* threads,
              double& rtf, double& rss, std::size_t& used, double& mlxPeak) {
    const std::string command = std::string(threads ? std::string("BRINDLECOVE_COMPUTE_THREADS=") + threads + " " : "") +
                                "BRINDLECOVE_STUDIO_BENCH_FOLDER=" + shellQuoted(folder) + " " + shellQuoted(self) + " " +
                                std::to_string(audioSeconds);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    const bool ok = std::fscanf(pipe, "%lf %lf %zu %lf", &rtf, &rss, &used, &mlxPeak) == 4;
    return pclose(pipe) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const double audioSeconds = argc > 1 ? std::atof(argv[1]) : 120.0;
    if (const char* child = std::getenv("BRINDLECOVE_STUDIO_BENCH_FOLDER")) {
        std::ifstream digestsFile(std::filesystem::path(child) / "digests.txt");
        bc::studiopacks::StudioFolder digests;
        digestsFile >> digests.networkDigest >> digests.extenderDigest;
        return cleanRun(child, digests, audioSeconds);
    }
    bc::mlxrt::initialise();
    bc::mlxrt::setCacheLimit(256u << 20);
    bc::fs::TemporaryFolder work = bc::fs::TemporaryFolder::create("VeskBench-");
    auto start = Clock::now();
    const auto digests = bc::studiopacks::writeStudioFolder(work.path(), {});
    std::ofstream(work.path() / "digests.txt") << digests.networkDigest << "\n" << digests.extenderDigest << "\n";
    std::printf("generate_packs_s: %.2f\n", seconds(start));

    start = Clock::now();
    { bc::StudioEngine engine(work.path(), options(digests)); }
    std::printf("load_s: %.2f\n", seconds(start));

    // The stages of one full piece, in-process.
    const bc::reuse::SEMamba network =
        bc::reuse::loadSEMamba(bc::studiopacks::networkWeights({}), bc::reuse::ReuseMode::foldShared);
    const std::vector<float> piece48 = noisySpeech(work.path(), 240000);
    std::vector<float> piece(120000);
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = piece48[2 * i];
    start = Clock::now();
    const auto [magnitude, phase] = bc::reuse::reuseSpectrum(piece);
    std::printf("stage_spectrum_s: %.3f\n", seconds(start));
    const auto timed = [](const char* name, auto&& build) {
        const auto t = Clock::now();
        mx::array out = mx::array(0.0f);
        {
            std::lock_guard lock(bc::mlxrt::mlxLock());
            out = build();
            mx::eval(out);
        }
        const double s = seconds(t);
        std::printf("stage_%s_s: %.3f\n", name, s);
        return std::make_pair(out, s);
    };
    const auto [encoded, encoderSeconds] = timed("encoder", [&] { return network.encoder(bc::reuse::encoderInput(magnitude, phase)); });
    const auto [trunk, trunkSeconds] = timed("trunk", [&] { return network.trunk(encoded); });
    const auto [decoded, decoderSeconds] = timed("decoders", [&] {
        return mx::stack({bc::reuse::decoderCrop(network.magDecoder(trunk), 1001),
                          bc::reuse::decoderCrop(network.phaseDecoder(trunk), 1001)});
    });
    start = Clock::now();
    {
        mx::array m = mx::array(0.0f), p = mx::array(0.0f);
        {
            std::lock_guard lock(bc::mlxrt::mlxLock());
            m = mx::slice(decoded, {0, 0, 0, 0}, {1, 1, 481, 1001});
            p = mx::slice(decoded, {1, 0, 0, 0}, {2, 1, 481, 1001});
            m = mx::reshape(m, {1, 481, 1001});
            p = mx::reshape(p, {1, 481, 1001});
            mx::eval({m, p});
        }
        bc::reuse::reuseInverse(m, p, 120000);
    }
    std::printf("stage_inverse_s: %.3f\n", seconds(start));
    start = Clock::now();
    const bc::EnhanceCallback identity = [&](std::int64_t from, std::int64_t to) {
        return std::vector<float>(std::size_t(to - from), 0.1f);
    };
    const bc::BandExtension none = [](std::int64_t lo, std::int64_t hi, std::int64_t, const std::vector<float>&, std::int64_t) {
        return std::vector<float>(std::size_t(hi - lo), 0.0f);
    };
    bc::renderStudioRange(none, 0, 240000, 240000, 120000, identity);
    std::printf("stage_chain_s: %.3f\n", seconds(start));
    bc::BandExtender extender(bc::studiopacks::bandExtenderWeights());
    start = Clock::now();
    extender.process(0, 240000, 240000, std::nullopt, piece48, 0);
    std::printf("stage_extender_s: %.3f\n", seconds(start));

    const double networkSeconds = encoderSeconds + trunkSeconds + decoderSeconds;
    const NetworkCost cost = networkCost(network.blocks());
    std::vector<float> a(2048 * 2048, 0.5f), b(2048 * 2048, 0.25f), c(2048 * 2048);
    bc::mlxrt::pooledProduct(a.data(), 2048, b.data(), 2048, nullptr, c.data(), 2048, 2048, 2048, 2048);
    start = Clock::now();
    bc::mlxrt::pooledProduct(a.data(), 2048, b.data(), 2048, nullptr, c.data(), 2048, 2048, 2048, 2048);
    const double sgemm = 2.0 * 2048.0 * 2048.0 * 2048.0 / seconds(start) / 1e9;
    const double cores = double(bc::ComputePool::shared().threads());
    const double sgemm1 = singleCoreSgemm(), scan1 = singleCoreScan();
    const double piecesPerSecond = 48000.0 / double(2 * bc::reuse::kPieceStride);
    std::printf("piece_gmacs: encoder %.1f, trunk %.1f, decoders %.1f; state updates %.1f G\n", cost.encoder / 1e9,
                cost.trunk / 1e9, cost.decoders / 1e9, cost.stateUpdates / 1e9);
    std::printf("per_audio_second: %.3f TFLOP, %.2f G state updates\n", 2 * cost.products() * piecesPerSecond / 1e12,
                cost.stateUpdates * piecesPerSecond / 1e9);
    std::printf("sgemm_2048_gflops: %.1f on the pool (%.0f threads); %.1f on one core, x%.0f = %.0f\n", sgemm, cores,
                sgemm1, cores, sgemm1 * cores);
    std::printf("scan_single_core_g_updates_per_s: %.2f\n", scan1 / 1e9);
    const double productFloor = 2 * cost.products() * piecesPerSecond / (8 * sgemm1 * 1e9);
    const double scanFloor = cost.stateUpdates * piecesPerSecond / (8 * scan1);
    std::printf("best_rtf_8_cores: %.2f (products %.2f + scans %.2f at the single-core rates)\n", productFloor + scanFloor,
                productFloor, scanFloor);
    std::printf("network_gflops: %.1f (%.0f%% of the pool's sgemm)\n", 2 * cost.products() / networkSeconds / 1e9,
                100.0 * 2 * cost.products() / networkSeconds / 1e9 / sgemm);

    // The compiled halves against the in-process ones on the same piece
    // (printed after the RTF on 2 threads, in the order of the figures asked for).
    double halvesRatio = -1;
    bc::reuse::ReuseCNN cnn(work.path() / "studio-c.mlmodelc", work.path() / "studio-d.mlmodelc");
    cnn.available = cnn.load();
    if (cnn.available) {
        mx::array features = mx::array(0.0f), back = mx::array(0.0f);
        {
            std::lock_guard lock(bc::mlxrt::mlxLock());
            features = mx::astype(mx::stack({mx::transpose(magnitude, {0, 2, 1}), mx::transpose(phase, {0, 2, 1})}, 1), mx::float16);
            back = mx::astype(mx::transpose(trunk, {0, 3, 1, 2}), mx::float16);
            mx::eval({features, back});
        }
        start = Clock::now();
        cnn.predict(true, features);
        cnn.predict(false, back);
        halvesRatio = seconds(start) / (encoderSeconds + decoderSeconds);
    }
    std::printf("peak_rss_stages_mib: %.0f\n", peakRssMiB());

    double rtf = 0, rss = 0, mlxPeak = 0;
    std::size_t used = 0;
    if (childRun(argv[0], work.path(), audioSeconds, "2", rtf, rss, used, mlxPeak))
        std::printf("rtf_2_threads: %.3f (peak RSS %.0f MiB, %.0f s of audio)\n", rtf, rss, audioSeconds);
    if (halvesRatio >= 0) std::printf("halves_runtime_over_inprocess: %.2f\n", halvesRatio);
    // The peak on a sixth of the length (at least 10 s): flat in length when it is the same.
    const double shorter = std::max(10.0, audioSeconds / 6);
    double shortRtf = 0, shortRss = 0, shortPeak = 0;
    std::size_t shortUsed = 0;
    const bool shortRun = childRun(argv[0], work.path(), shorter, nullptr, shortRtf, shortRss, shortUsed, shortPeak);
    if (childRun(argv[0], work.path(), audioSeconds, nullptr, rtf, rss, used, mlxPeak)) {
        std::printf("peak_rss_mib: %.0f (array buffers at most %.0f MiB; %.0f s of audio)\n", rss, mlxPeak, audioSeconds);
        if (shortRun) std::printf("peak_rss_short_mib: %.0f (%.0f s of audio)\n", shortRss, shorter);
        std::printf("rtf_all_cores: %.3f (%zu threads)\n", rtf, used);
    }
    return 0;
}
