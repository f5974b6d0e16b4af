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

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <cblas.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/BandExtension/BandExtender.h"
#include "engines/Reuse/ReuseCNN.h"
#include "engines/Reuse/ReuseSpectrum.h"
#include "engines/Reuse/SEMamba.h"
#include "engines/Runtime/MlxMemory.h"
#include "engines/Runtime/MlxRuntime.h"
#include "engines/Runtime/PooledProducts.h"
#include "engines/Studio/StudioChain.h"
#include "engines/Studio/StudioEngine.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/fs/TemporaryFolder.h"
#include "tests/engines/deepfilter/RawSamples.h"
#include "tools/StudioPacks/StudioPackGenerator.h"

namespace {

namespace mx = mlx::core;
using Clock = std::chrono::steady_clock;
using bc::testing::shellQuoted;

// The network's multiply-adds for one 5 s piece, counted from its layer
// shapes (encoder, trunk, decoders), as floating-point operations.
constexpr double kPieceFlops = 1.4e12;

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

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

double peakRssMiB() {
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
    std::printf("%.3f %.1f %zu\n", seconds(start) / audioSeconds, peakRssMiB(), bc::ComputePool::shared().threads());
    return 0;
}

bool childRun(const char* self, const std::filesystem::path& folder, double audioSeconds, const char* threads,
              double& rtf, double& rss, std::size_t& used) {
    const std::string command = std::string(threads ? std::string("BRINDLECOVE_COMPUTE_THREADS=") + threads + " " : "") +
                                "BRINDLECOVE_STUDIO_BENCH_FOLDER=" + shellQuoted(folder) + " " + shellQuoted(self) + " " +
                                std::to_string(audioSeconds);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    const bool ok = std::fscanf(pipe, "%lf %lf %zu", &rtf, &rss, &used) == 3;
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
    std::vector<float> a(2048 * 2048, 0.5f), b(2048 * 2048, 0.25f), c(2048 * 2048);
    start = Clock::now();
    bc::mlxrt::pooledProduct(a.data(), 2048, b.data(), 2048, nullptr, c.data(), 2048, 2048, 2048, 2048);
    const double sgemm = 2.0 * 2048.0 * 2048.0 * 2048.0 / seconds(start) / 1e9;
    std::printf("sgemm_2048_gflops: %.1f\n", sgemm);
    std::printf("network_gflops: %.1f (%.0f%% of sgemm)\n", kPieceFlops / networkSeconds / 1e9,
                100.0 * kPieceFlops / networkSeconds / 1e9 / sgemm);

    // The compiled halves against the in-process ones on the same piece.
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
        std::printf("halves_runtime_over_inprocess: %.2f\n", seconds(start) / (encoderSeconds + decoderSeconds));
    }
    std::printf("peak_rss_stages_mib: %.0f\n", peakRssMiB());

    double rtf = 0, rss = 0;
    std::size_t used = 0;
    if (childRun(argv[0], work.path(), audioSeconds, "2", rtf, rss, used))
        std::printf("rtf_2_threads: %.3f (peak RSS %.0f MiB, %.0f s of audio)\n", rtf, rss, audioSeconds);
    if (childRun(argv[0], work.path(), audioSeconds, nullptr, rtf, rss, used)) {
        std::printf("peak_rss_mib: %.0f\n", rss);
        std::printf("rtf_all_cores: %.3f (%zu threads)\n", rtf, used);
    }
    return 0;
}
