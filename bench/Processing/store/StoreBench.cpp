// The enhancement service's chunk path over a long recording: a synthetic
// stereo recording (3 hours by default) cleaned into a persistent store by a
// fake engine of fixed cost. Prints the time per chunk at the start and at
// the end and the resident memory, which must not grow with the length.
// With the build's fast pack it then times the whole service path against
// the bare engine on the same audio.
//
// Usage: processing_store_bench [hours] [real-engine seconds]
// Prints `name: value` lines; the last is the headline.

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Store/CleanedAudioSource.h"
#include "engines/HostRuntime/MlxMemory.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

#if __has_include("FastPackDigest.h")
#include "FastPackDigest.h"
#include "engines/DeepFilter/DeepFilterNet3.h"
#include "engines/ModelVault/ModelVault.h"
#define BRINDLECOVE_HAS_FAST_PACK 1
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kMiB = 1024.0 * 1024.0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double peakResidentMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / kMiB;
}

// Costs a fixed time per channel and hands the samples back scaled.
class FixedCostEngine : public bc::ChannelEngine {
public:
    std::vector<float> process(std::span<const float> samples, const bc::CancellationCheck&) override {
        const auto until = Clock::now() + std::chrono::milliseconds(10);
        std::vector<float> out(samples.begin(), samples.end());
        for (float& value : out) value *= 0.5f;
        while (Clock::now() < until) {
        }
        return out;
    }
};

// Quiet noise (fixed seed) so the file is real data, not holes.
void writeNoise(const std::filesystem::path& path, std::int64_t frames, int channels) {
    bc::media::AudioFileWriter writer(path, bc::media::AudioFileType::caf, channels, 48000.0);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    constexpr std::int64_t kPiece = 1 << 20;
    std::vector<std::vector<float>> block(static_cast<std::size_t>(channels), std::vector<float>(kPiece));
    for (auto& channel : block)
        for (float& value : channel) value = noise(random);
    for (std::int64_t at = 0; at < frames; at += kPiece) {
        const std::int64_t count = std::min(kPiece, frames - at);
        std::vector<std::span<const float>> spans;
        for (const auto& channel : block) spans.emplace_back(channel.data(), static_cast<std::size_t>(count));
        writer.write(spans);
    }
    writer.close();
}

bc::EnhancementService::Configuration configurationIn(const std::filesystem::path& root,
                                                      bc::ChannelEngineLoader loader) {
    bc::EnhancementService::Configuration configuration;
    configuration.stores = bc::EnhancedCache::Location{root, bc::StorageProbe::system()};
    configuration.loadFastEngine = std::move(loader);
    return configuration;
}

void longRecording(double hours, const std::filesystem::path& scratch) {
    const auto frames = static_cast<std::int64_t>(hours * 3600.0 * 48000.0);
    const auto source = scratch / "long.caf";
    const auto made = Clock::now();
    writeNoise(source, frames, 2);
    std::printf("source_write_s: %.1f\n", seconds(Clock::now() - made));

    bc::EnhancementService service(configurationIn(scratch / "EnhancedAudio", [](const auto&, const auto&) {
        return std::make_unique<FixedCostEngine>();
    }));
    std::vector<double> chunkSeconds;
    double residentEarly = 0, residentMiddle = 0;
    auto last = Clock::now();
    const auto progress = [&](const bc::ProcessingProgress& report) {
        if (report.stage != bc::ProcessingProgress::Stage::enhancing) {
            last = Clock::now();
            return;
        }
        const auto now = Clock::now();
        chunkSeconds.push_back(seconds(now - last));
        last = now;
        if (chunkSeconds.size() == 5) residentEarly = static_cast<double>(bc::mlxrt::residentMemoryBytes()) / kMiB;
        if (residentMiddle == 0 && report.fraction >= 0.5)
            residentMiddle = static_cast<double>(bc::mlxrt::residentMemoryBytes()) / kMiB;
    };
    const auto started = Clock::now();
    service.prepareEnhanced(source, scratch / "fast.pack", bc::SpeechModel::fast, "LONG", progress);
    const double total = seconds(Clock::now() - started);
    const double residentEnd = static_cast<double>(bc::mlxrt::residentMemoryBytes()) / kMiB;
    // The final report (fraction 1 after the loop) is not a chunk.
    chunkSeconds.pop_back();
    const std::size_t n = chunkSeconds.size();
    const auto mean = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += chunkSeconds[i];
        return sum / static_cast<double>(to - from);
    };
    std::printf("recording_hours: %.2f\n", hours);
    std::printf("chunks: %zu\n", n);
    std::printf("total_s: %.1f\n", total);
    std::printf("chunk_ms_first5: %.1f\n", 1000.0 * mean(0, std::min<std::size_t>(5, n)));
    // The last chunk is shorter; the five before it are full windows.
    std::printf("chunk_ms_last5: %.1f\n", 1000.0 * mean(n > 6 ? n - 6 : 0, n > 1 ? n - 1 : n));
    std::printf("rss_mib_after5: %.1f\n", residentEarly);
    std::printf("rss_mib_half: %.1f\n", residentMiddle);
    std::printf("rss_mib_end: %.1f\n", residentEnd);
    // Second half of the recording: memory must not grow with the length.
    std::printf("rss_growth_second_half_mib: %.1f\n", residentEnd - residentMiddle);
    std::printf("long_peak_rss_mib: %.1f\n", peakResidentMiB());

    // What the chunk digests cost a finished store: preparing it again (every
    // chunk checked, nothing cleaned) and reading it whole through the
    // preview's source, with the digests and as a record without them.
    const auto checkStart = Clock::now();
    service.prepareEnhanced(source, scratch / "fast.pack", bc::SpeechModel::fast, "LONG", {});
    std::printf("prepare_complete_store_s: %.2f\n", seconds(Clock::now() - checkStart));
    const auto readWhole = [&] {
        bc::CleanedAudioSource cleaned("LONG", bc::SpeechModel::fast, frames, 2, scratch / "EnhancedAudio");
        const auto start = Clock::now();
        double sum = 0;
        for (std::int64_t at = 0; at < frames; at += 1 << 20)
            for (const auto& channel : cleaned.read(at, std::min<std::int64_t>(frames, at + (1 << 20))))
                sum += channel.front();
        const double taken = seconds(Clock::now() - start);
        return sum > 1e30 ? 0.0 : taken;
    };
    std::printf("read_whole_with_digests_s: %.2f\n", readWhole());
    const auto folder = bc::EnhancedStore::folder("LONG-dfn3", scratch / "EnhancedAudio");
    if (auto state = bc::EnhancedStore::readState(folder)) {
        state->digests.clear();
        bc::fs::writeAtomically(folder / bc::EnhancedStore::kStateFile, state->encoded());
        std::printf("read_whole_without_digests_s: %.2f\n", readWhole());
    }
    std::filesystem::remove(source);
}

#ifdef BRINDLECOVE_HAS_FAST_PACK
// Real-time factors of the bare engine and of the whole service path (engine
// loaded beforehand, so the ratio is the chunking, overlap and store cost).
void realEngine(double audioSeconds, const std::filesystem::path& scratch) {
    const std::filesystem::path pack = std::filesystem::path(BRINDLECOVE_BINARY_DIR) / "resources/Models/fast.pack";
    if (!std::filesystem::exists(pack)) {
        std::printf("real_engine: skipped (no pack)\n");
        return;
    }
    const auto frames = static_cast<std::int64_t>(audioSeconds * 48000.0);
    const auto source = scratch / "speech.caf";
    writeNoise(source, frames, 2);
    bc::media::AudioFileReader reader(source);
    const auto audio = reader.read(0, frames);
    double inputEnergy = 0;
    for (const auto& channel : audio)
        for (const float value : channel) inputEnergy += static_cast<double>(value) * value;
    std::printf("input_rms: %.5f\n", std::sqrt(inputEnergy / (2.0 * static_cast<double>(frames))));

    const bc::DeepFilterNet3 engine(bc::ModelVault::loadArrays(pack, kFastPackDigest), 500);
    const auto bareStart = Clock::now();
    for (const auto& channel : audio) (void)engine.process(channel, bc::neverCancelled);
    const double bare = seconds(Clock::now() - bareStart);

    bc::EnhancementService service(configurationIn(scratch / "RealStores", bc::fastEngineLoader()));
    const auto loadStart = Clock::now();
    service.isolated(bc::neverCancelled, [&](bc::EnhancementService::Isolated& actor) {
        actor.loadEngine(pack, bc::SpeechModel::fast, bc::neverCancelled);
    });
    const double load = seconds(Clock::now() - loadStart);
    const auto serviceStart = Clock::now();
    service.prepareEnhanced(source, pack, bc::SpeechModel::fast, "REAL", {});
    const double whole = seconds(Clock::now() - serviceStart);

    // Read the finished store back whole, as the preview does.
    bc::CleanedAudioSource cleaned("REAL", bc::SpeechModel::fast, frames, 2, scratch / "RealStores");
    double energy = 0;
    for (std::int64_t at = 0; at < frames; at += 1 << 20)
        for (const auto& channel : cleaned.read(at, std::min<std::int64_t>(frames, at + (1 << 20))))
            for (const float value : channel) energy += static_cast<double>(value) * value;
    std::printf("real_audio_s: %.0f\n", audioSeconds);
    std::printf("engine_load_s: %.2f\n", load);
    std::printf("read_back_rms: %.5f\n", std::sqrt(energy / (2.0 * static_cast<double>(frames))));
    std::printf("bare_engine_rtf: %.2f\n", audioSeconds / bare);
    std::printf("service_rtf: %.2f\n", audioSeconds / whole);
    std::printf("peak_rss_mib: %.1f\n", peakResidentMiB());
    std::printf("service_over_bare_time_ratio: %.3f\n", whole / bare);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const double hours = argc > 1 ? std::atof(argv[1]) : 3.0;
    const double realSeconds = argc > 2 ? std::atof(argv[2]) : 120.0;
    auto scratch = bc::fs::TemporaryFolder::create("store-bench-");
    longRecording(hours > 0 ? hours : 3.0, scratch.path());
#ifdef BRINDLECOVE_HAS_FAST_PACK
    if (realSeconds > 0) {
        realEngine(realSeconds, scratch.path());
        return 0;
    }
#endif
    (void)realSeconds;
    std::printf("peak_rss_mib: %.1f\n", peakResidentMiB());
    return 0;
}
