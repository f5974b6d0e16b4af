// Speed and memory of the Enhance engine and of the enhancement service on
// 3 minutes of stereo noisy speech with full-size generated models (the
// release's scale: an encoder of about 240 M and a decoder of about 52 M
// parameters), at 8 and at 2 BLAS threads, each in its own process.
//
// Prints `name: value` lines per thread count: analysis seconds per audio
// minute, milliseconds per encoder and decoder window, peak resident memory,
// the engine's real-time factor per channel, the service's, and last the
// service/bare time ratio over the same ranges. The arms run bare, service,
// bare, and the service is timed against the mean of the two bare runs.
//
//   engines_enhance_bench [minutes]           both thread counts
//   engines_enhance_bench --run minutes       one run, threads from the environment
//
// Before those, what the graph asks of the machine: multiply-adds per window
// (from the generated models' shapes), the distinct windows per audio minute,
// OpenBLAS's sgemm rate on one core (times 8) and at the run's threads, the
// models' matrix products alone through cblas, and the real-time factors
// these allow.
//
// The arithmetic, for the record. One encoder window (300 tokens): the input
// projection 300x160x1024, and per layer (19) q, k, v, o 4 x 300x1024x1024,
// up and down 2 x 300x1024x4096, scores and attended values 2 x 8 heads x
// 300x300x128: 75.27 G multiply-adds. One decoder window (68 tokens): 4 such
// layers and the 68x1024x960 head: 3.53 G. A channel of one minute has
// T = 3,050 tokens, so 20 encoder windows (300 tokens at a hop of 150: every
// token is encoded twice, each time with other context, so nothing is
// shared) and 69 decoder windows (the 44-token grid up to token 3,001): 1,750
// G multiply-adds per audio minute, 29.2 G (58.3 GFLOP) per audio second of a
// channel. A real-time factor of 0.35 per channel therefore needs 167 GFLOP/s
// sustained over the whole graph. Cleaning in 60-second chunks adds three
// encoder windows and one decoder window per chunk boundary (the encoder
// cache lives for one call): 66 and 207 instead of 60 and 205 for 3 minutes.
//
// On this machine (8 cores, AVX-512) OpenBLAS reaches about 128 GFLOP/s on
// one core at the encoder's shapes, so the BLAS share alone allows an RTF near
// 0.06 on 8 ideal cores. The array library's CPU kernels for everything else
// in the graph (softmax, sigmoid, layer norms, copies) run on the calling
// thread alone (the library has no threads for them) and cost about 0.9 s
// per encoder window and 0.09 s per decoder window whatever the BLAS
// threads: about 24 s per channel-minute, an RTF floor near 0.40 even with
// infinitely fast BLAS. The two floors printed subtract figures taken at
// different moments: on a busy machine they are noise.

#include <cblas.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "Processing/Audio/ChunkPlan.h"
#include "Processing/Enhancement/EnhanceHookup.h"
#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Enhancement/StudioSource.h"
#include "engines/Enhance/EnhanceEngine.h"
#include "engines/Enhance/EnhanceFrontEnd.h"
#include "engines/Enhance/EnhanceModel.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"
#include "tests/engines/DeepFilter/RawSamples.h"
#include "tools/EnhanceModels/EnhanceModelGenerator.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bc::modelrt::ComputeUnits;
using bc::modelrt::FeatureValues;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times every prediction of the models it loads, per part.
struct PredictionTimes {
    std::mutex lock;
    double encoder = 0, decoder = 0;
    int encoderWindows = 0, decoderWindows = 0;
};

class TimedPredictor final : public bc::EnhancePredictor {
public:
    TimedPredictor(std::shared_ptr<bc::EnhancePredictor> inner, bool encoder, PredictionTimes& times)
        : inner_(std::move(inner)), encoder_(encoder), times_(times) {}
    const bc::modelrt::ModelSignature& signature() const override { return inner_->signature(); }
    FeatureValues predict(const FeatureValues& inputs) override {
        const auto start = Clock::now();
        FeatureValues out = inner_->predict(inputs);
        const double took = seconds(Clock::now() - start);
        std::lock_guard guard(times_.lock);
        (encoder_ ? times_.encoder : times_.decoder) += took;
        ++(encoder_ ? times_.encoderWindows : times_.decoderWindows);
        return out;
    }

private:
    std::shared_ptr<bc::EnhancePredictor> inner_;
    bool encoder_;
    PredictionTimes& times_;
};

std::vector<float> speech(const stdfs::path& folder, std::size_t frames) {
    const auto wav = folder / "speech.wav";
    const auto raw = folder / "speech.f32";
    const std::string speak = "espeak-ng -v en-us -w " + bc::testing::shellQuoted(wav) +
                              " 'An enhancement benchmark listens to a long sentence about rivers, kitchens, "
                              "trains and the slow weather of a grey afternoon.' > /dev/null 2>&1";
    const std::string convert = "sox " + bc::testing::shellQuoted(wav) +
                                " -r 48000 -c 1 -e floating-point -b 32 -t raw " + bc::testing::shellQuoted(raw) +
                                " > /dev/null 2>&1";
    if (std::system(speak.c_str()) != 0 || std::system(convert.c_str()) != 0) return {};
    const std::vector<float> once = bc::testing::readRawSamples(raw);
    std::vector<float> out(frames, 0.0f);
    for (std::size_t i = 0; i < out.size() && !once.empty(); ++i) out[i] = 0.5f * once[i % once.size()];
    return out;
}

// The windows one channel of `frames` needs when cleaned in one call.
struct WindowCounts {
    std::int64_t encoder = 0, decoder = 0;
};

WindowCounts distinctWindows(std::int64_t frames) {
    const std::int64_t tokens = (bc::enhanceFbankFrames(frames) + 1) / 2;
    WindowCounts counts;
    counts.encoder = tokens <= 300 ? 1 : (tokens - 300) / 150 + 1 + ((tokens - 300) % 150 != 0 ? 1 : 0);
    const std::int64_t end = std::min((frames + 350 + 959) / 960, tokens);
    counts.decoder = tokens < 68 ? 1 : (end + 43) / 44;
    return counts;
}

// Best of `runs` timings, after a warm-up, of the products through cblas at
// OpenBLAS's current thread count.
double blasSeconds(const std::vector<bc::tools::MatrixProduct>& products, int runs) {
    std::size_t left = 0, right = 0, result = 0;
    for (const auto& p : products) {
        left = std::max(left, static_cast<std::size_t>(p.rows * p.inner));
        right = std::max(right, static_cast<std::size_t>(p.inner * p.columns));
        result = std::max(result, static_cast<std::size_t>(p.rows * p.columns));
    }
    std::vector<float> a(left, 0.01f), b(right, 0.02f), c(result);
    const auto once = [&] {
        for (const auto& p : products)
            for (std::int64_t i = 0; i < p.count; ++i)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(p.rows),
                            static_cast<int>(p.columns), static_cast<int>(p.inner), 1.0f, a.data(),
                            static_cast<int>(p.inner), b.data(), static_cast<int>(p.columns), 0.0f, c.data(),
                            static_cast<int>(p.columns));
    };
    once();
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto start = Clock::now();
        once();
        best = std::min(best, seconds(Clock::now() - start));
    }
    return best;
}

double gflops(const std::vector<bc::tools::MatrixProduct>& products, int runs) {
    return 2.0 * static_cast<double>(bc::tools::multiplyAdds(products)) / blasSeconds(products, runs) / 1e9;
}

// The real engine behind the service's interface, over the given loader.
class TimedChannelEngine final : public bc::EnhanceChannelEngine {
public:
    TimedChannelEngine(const stdfs::path& encoder, const stdfs::path& decoder, const bc::EnhanceModelLoader& loader)
        : engine_(encoder, decoder, loader) {}
    bc::EnhanceAnalysis analyze(std::int64_t frames, const bc::SampleReader& read,
                                const bc::CancellationCheck& check) override {
        return engine_.analyze(frames, read, check);
    }
    std::vector<float> process(std::int64_t start, std::int64_t end, const bc::EnhanceAnalysis& analysis,
                               const bc::SampleReader& read, const bc::CancellationCheck& check) override {
        return engine_.process(start, end, analysis, read, check);
    }

private:
    bc::EnhanceEngine engine_;
};

// The full-size release, generated once into the build tree and kept.
stdfs::path fullRelease() {
    const stdfs::path folder = stdfs::path(BRINDLECOVE_BINARY_DIR) / "bench-data" / "enhance-full";
    if (!stdfs::exists(folder / "complete")) {
        stdfs::remove_all(folder);
        const auto start = Clock::now();
        bc::tools::writeEnhanceRelease(folder, bc::tools::EnhanceModelSize::full);
        std::FILE* mark = std::fopen((folder / "complete").c_str(), "w");
        if (mark) std::fclose(mark);
        std::fprintf(stderr, "generated the full-size models in %.0f s\n", seconds(Clock::now() - start));
    }
    return folder;
}

// Installs a linked copy of the release (installing consumes its staging folder).
bc::EnhanceModel::InstalledModels install(const stdfs::path& release, const stdfs::path& root) {
    const stdfs::path staging = root / "v3-download";
    for (const auto& entry : stdfs::recursive_directory_iterator(release)) {
        const stdfs::path target = staging / stdfs::relative(entry.path(), release);
        if (entry.is_directory()) stdfs::create_directories(target);
        else if (entry.path().filename() != "complete") {
            stdfs::create_directories(target.parent_path());
            stdfs::create_hard_link(entry.path(), target);
        }
    }
    bc::EnhanceModel::install(bc::tools::releaseOf(staging).release, staging, root);
    return *bc::EnhanceModel::installedModels(root);
}

int run(double minutes) {
    const std::int64_t frames = static_cast<std::int64_t>(minutes * 60 * 48000);
    const double audioSeconds = static_cast<double>(frames) / 48000.0;
    const bc::fs::TemporaryFolder scratch = bc::fs::TemporaryFolder::create("EnhanceBench-");
    const std::vector<float> clean = speech(scratch.path(), static_cast<std::size_t>(frames));
    if (clean.empty()) {
        std::printf("skipped: espeak-ng and sox are needed\n");
        return 0;
    }
    const stdfs::path source = scratch.path() / "original.caf";
    {
        bc::media::AudioFileWriter writer(source, bc::media::AudioFileType::caf, 2, 48000.0);
        std::mt19937 random(5);
        std::normal_distribution<float> noise(0.0f, 0.03f);
        std::vector<std::vector<float>> planar(2, clean);
        for (auto& channel : planar)
            for (float& value : channel) value += noise(random);
        writer.write(planar);
        writer.close();
    }
    const auto models = install(fullRelease(), scratch.path() / "Enhance");

    PredictionTimes times, serviceTimes;
    const auto timedLoader = [](PredictionTimes& into) -> bc::EnhanceModelLoader {
        return [&into](const stdfs::path& folder, ComputeUnits units) {
            const bool encoder = folder.filename() == "encoder.mlmodelc";
            return std::make_shared<TimedPredictor>(bc::compiledModelLoader()(folder, units), encoder, into);
        };
    };
    bc::mlxrt::initialise();
    std::printf("blas_threads: %d\n", bc::mlxrt::blasThreads());
    std::printf("audio_seconds: %.0f (stereo)\n", audioSeconds);

    // The first engine of a process pays for fresh memory the later ones
    // reuse: spend that outside the timed arms, so their order does not
    // weigh on the ratio.
    {
        bc::EnhanceEngine engine(models.encoder, models.decoder);
        bc::StudioSource reader(source, frames, 2);
        const bc::SampleReader read = [&](std::int64_t from, std::int64_t to) { return reader.samples(0, from, to); };
        const bc::EnhanceAnalysis channel = engine.analyze(frames, read, bc::neverCancelled);
        engine.process(0, std::min<std::int64_t>(frames, 48000), channel, read, bc::neverCancelled);
    }

    // Bare: the engine on the service's ranges (its chunks), both channels.
    double analysis = 0;
    const auto bareRun = [&] {
        const auto bareStart = Clock::now();
        bc::EnhanceEngine engine(models.encoder, models.decoder, timedLoader(times));
        bc::StudioSource reader(source, frames, 2);
        const bc::ChunkPlan plan(frames, bc::SpeechModel::enhance);
        for (int c = 0; c < 2; ++c) {
            const bc::SampleReader read = [&](std::int64_t from, std::int64_t to) { return reader.samples(c, from, to); };
            const auto start = Clock::now();
            const bc::EnhanceAnalysis channel = engine.analyze(frames, read, bc::neverCancelled);
            analysis += seconds(Clock::now() - start);
            for (std::int64_t i = 0; i < plan.count; ++i) {
                const bc::FrameRange kept = plan.keptRange(i);
                engine.process(kept.start, kept.end, channel, read, bc::neverCancelled);
            }
        }
        return seconds(Clock::now() - bareStart);
    };

    // The service, cleaning the same recording into a store, with the real
    // engine over timed models so that its windows can be counted.
    const auto serviceRun = [&] {
        bc::EnhancementService::Configuration configuration = bc::EnhancementService::standardConfiguration();
        configuration.stores.root = scratch.path() / "EnhancedAudio";
        configuration.enhance = std::make_shared<bc::EnhanceHookup>(
            [&](const stdfs::path& encoder, const stdfs::path& decoder) -> std::unique_ptr<bc::EnhanceChannelEngine> {
                return std::make_unique<TimedChannelEngine>(encoder, decoder, timedLoader(serviceTimes));
            });
        bc::EnhancementService service(std::move(configuration));
        const auto serviceStart = Clock::now();
        service.prepareEnhanced(source, models.encoder.parent_path(), bc::SpeechModel::enhance, "BENCH", {});
        return seconds(Clock::now() - serviceStart);
    };

    // Bare, service, bare: the mean of the two bare runs cancels a load that
    // drifts steadily on a shared machine.
    const double bareFirst = bareRun();
    const double serviceSeconds = serviceRun();
    const double bareSecond = bareRun();
    const double bare = (bareFirst + bareSecond) / 2;
    analysis /= 2;
    const int bareEncoderWindows = times.encoderWindows / 2, bareDecoderWindows = times.decoderWindows / 2;

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);

    // What the graph asks of the machine, measured after the timed arms.
    using bc::tools::EnhancePart;
    const auto encoderProducts = bc::tools::fullSizeMatrixProducts(EnhancePart::encoder);
    const auto decoderProducts = bc::tools::fullSizeMatrixProducts(EnhancePart::decoder);
    const double encoderMacs = static_cast<double>(bc::tools::multiplyAdds(encoderProducts));
    const double decoderMacs = static_cast<double>(bc::tools::multiplyAdds(decoderProducts));
    const WindowCounts distinct = distinctWindows(frames);
    const double perMinute = 60.0 / audioSeconds;
    const double flopsPerAudioSecond =
        2.0 * (static_cast<double>(distinct.encoder) * encoderMacs + static_cast<double>(distinct.decoder) * decoderMacs) /
        audioSeconds;
    const int threads = bc::mlxrt::blasThreads();
    const std::vector<bc::tools::MatrixProduct> square{{1024, 1024, 1024, 1}};
    openblas_set_num_threads(1);
    const double singleCore = gflops(square, 5);
    const double singleCoreEncoder = gflops(encoderProducts, 2);
    openblas_set_num_threads(threads);
    const double allThreads = gflops(square, 5);
    const double blasEncoder = blasSeconds(encoderProducts, 3);
    const double blasDecoder = blasSeconds(decoderProducts, 3);
    const double encoderWindow = times.encoder / times.encoderWindows;
    const double decoderWindow = times.decoder / times.decoderWindows;
    const double blasShare = bareEncoderWindows * blasEncoder + bareDecoderWindows * blasDecoder;
    std::printf("encoder_multiply_adds_per_window: %.2f G\n", encoderMacs / 1e9);
    std::printf("decoder_multiply_adds_per_window: %.2f G\n", decoderMacs / 1e9);
    std::printf("distinct_windows_per_audio_minute_per_channel: encoder %.1f, decoder %.1f (done: %.1f, %.1f)\n",
                static_cast<double>(distinct.encoder) * perMinute, static_cast<double>(distinct.decoder) * perMinute,
                bareEncoderWindows / 2.0 * perMinute, bareDecoderWindows / 2.0 * perMinute);
    std::printf("gflop_per_audio_second_per_channel: %.1f\n", flopsPerAudioSecond / 1e9);
    std::printf("sgemm_1024_gflops: 1 core %.1f (x8 %.0f), %d threads %.1f\n", singleCore, 8 * singleCore, threads,
                allThreads);
    std::printf("encoder_products_gflops: 1 core %.1f, %d threads %.1f\n", singleCoreEncoder, threads,
                2.0 * encoderMacs / blasEncoder / 1e9);
    std::printf("rtf_floor_at_8_cores_sgemm_peak: %.3f\n", flopsPerAudioSecond / (8e9 * singleCoreEncoder));
    std::printf("blas_only_ms_per_window: encoder %.1f, decoder %.1f\n", 1000 * blasEncoder, 1000 * blasDecoder);
    std::printf("rtf_floor_blas_only_per_channel: %.3f\n", blasShare / 2 / audioSeconds);
    std::printf("rtf_floor_without_blas_per_channel: %.3f\n",
                ((times.encoder + times.decoder) / 2 - blasShare) / 2 / audioSeconds);
    std::printf("analysis_seconds_per_audio_minute: %.3f\n", analysis / 2 / (audioSeconds / 60));
    std::printf("encoder_ms_per_window: %.1f (%d windows)\n", 1000 * encoderWindow, bareEncoderWindows);
    std::printf("decoder_ms_per_window: %.1f (%d windows)\n", 1000 * decoderWindow, bareDecoderWindows);
    std::printf("peak_rss_mb: %.0f\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("bare_seconds: %.1f then %.1f\n", bareFirst, bareSecond);
    std::printf("service_windows: encoder %d, decoder %d\n", serviceTimes.encoderWindows, serviceTimes.decoderWindows);
    std::printf("engine_rtf_per_channel: %.3f\n", bare / 2 / audioSeconds);
    std::printf("service_rtf_per_channel: %.3f\n", serviceSeconds / 2 / audioSeconds);
    std::printf("service_over_bare_time: %.3f\n", serviceSeconds / bare);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--run") return run(std::stod(argv[2]));
    const std::string minutes = argc > 1 ? argv[1] : "3";
    // Generate once, before the timed runs.
    fullRelease();
    int status = 0;
    for (const char* threads : {"8", "2"}) {
        std::printf("threads: %s\n", threads);
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("BRINDLECOVE_BLAS_THREADS", threads, 1);
            ::execl("/proc/self/exe", argv[0], "--run", minutes.c_str(), static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        int childStatus = 0;
        ::waitpid(child, &childStatus, 0);
        if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) status = 1;
    }
    return status;
}
