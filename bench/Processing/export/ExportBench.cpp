// The main road on one recording with the real services: prepare, clean
// with the fast model, optional voice polish, export to an audio format or
// as a copy of the video. Prints each stage's time, the real-time factor of
// the whole export and, last, its time over the bare engine's on the same audio.
//
// Usage: processing_export_bench [file] [wav|m4a|opus|webm|video] [polish] [nocheck]
// Without a file (or with "-"): 60 s of synthetic stereo audio. Needs the build's fast pack.
// "nocheck" leaves out the polish ceiling's check after the codec, to
// measure what it costs the whole export against "check" (either skips the
// bare engine's timing).
// Prints `name: value` lines; the last is the headline.
//
// processing_export_bench onsets <file.caf> [seconds]: writes the ceiling
// bench's stereo onsets (600 s), as a source for the whole export.
//
// processing_export_bench ceiling [m4a|opus] [file]: what the polish
// ceiling's check after the codec adds to a polished lossy export of
// 10 minutes of stereo onsets, or of the file (medians of 3): the clean file
// kept beside the streamed AAC, decoding and measuring the encode, and the
// new encodes from the clean file limited lower (each measured) that follow
// while it is over the ceiling: for AAC only of short stretches around the
// packets over it, spliced into the file; for Opus of the whole file. The
// clean file is limited in the codec's band, as the polished render does.
// Needs no pack.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <tuple>
#include <utility>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "FastPackDigest.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/CodecCeiling.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Export/PatchCeiling.h"
#include "containers/OpusContainer/OpusFile.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/media/BackgroundAacWriter.h"
#include "platform/media/ParallelAacWriter.h"
#include "engines/DeepFilter/DeepFilterNet3.h"
#include "engines/ModelVault/ModelVault.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stage = bc::ProcessingProgress::Stage;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A stereo CAF whose frame at..at+1 the generator gives, in order.
void writeStereo(const std::filesystem::path& path, std::int64_t frames,
                 const std::function<std::pair<float, float>(std::int64_t)>& frame) {
    bc::media::AudioFileWriter writer(path, bc::media::AudioFileType::caf, 2, 48000);
    constexpr std::int64_t kPiece = 1 << 16;
    for (std::int64_t start = 0; start < frames; start += kPiece) {
        const std::int64_t n = std::min(kPiece, frames - start);
        std::vector<std::vector<float>> planar(2, std::vector<float>(static_cast<std::size_t>(n)));
        for (std::int64_t i = 0; i < n; ++i)
            std::tie(planar[0][static_cast<std::size_t>(i)], planar[1][static_cast<std::size_t>(i)]) = frame(start + i);
        writer.write(planar);
    }
    writer.close();
}

// A voice-band tone with syllable-like bursts over a noise floor.
void writeSynthetic(const std::filesystem::path& path, std::int64_t frames) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    writeStereo(path, frames, [&](std::int64_t at) {
        const double t = static_cast<double>(at) / 48000.0;
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 3.0 * t);
        const float voice = static_cast<float>(0.2 * envelope * std::sin(2 * M_PI * 180.0 * t));
        const float left = voice + noise(random);
        return std::pair{left, 0.8f * voice + noise(random)};
    });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Syllables that start at once from near silence, as plosives do: the
// audio a polished export encodes, before its limiter.
void writeOnsets(const std::filesystem::path& path, std::int64_t frames) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    writeStereo(path, frames, [&](std::int64_t at) {
        const double t = static_cast<double>(at) / 48000.0;
        const std::int64_t inSyllable = at % 14'400;  // 300 ms
        const bool voiced = inSyllable < 9'600;
        const float burst = inSyllable < 480 ? 0.6f * noise(random) : 0.0f;
        const float voice =
            voiced ? static_cast<float>(0.35 * std::sin(2 * M_PI * 140.0 * t) + 0.15 * std::sin(2 * M_PI * 2300.0 * t)) : 0.0f;
        const float floor = 0.0005f * noise(random);
        return std::pair{burst + voice + floor, 0.85f * (burst + voice) + floor};
    });
}

// The export's AAC encoder choice: segments side by side from four threads.
class BenchAac {
public:
    BenchAac(const std::filesystem::path& out) {
        if (bc::ComputePool::shared().threads() >= 4) {
            segmented_.emplace(out, 2, 48000, bc::AudioMedia::kAacBitRate);
        } else {
            single_.emplace(out, 2, 48000, bc::AudioMedia::kAacBitRate);
        }
    }
    void write(bc::PlanarAudio block) { segmented_ ? segmented_->write(std::move(block)) : single_->write(std::move(block)); }
    void close() { segmented_ ? segmented_->close() : single_->close(); }

private:
    std::optional<bc::media::ParallelAacWriter> segmented_;
    std::optional<bc::media::BackgroundAacWriter> single_;
};

void encodeLossy(bool opus, const std::filesystem::path& clean, const std::filesystem::path& out,
                 std::optional<bc::CodecCeiling::Limit> limit) {
    std::filesystem::remove(out);
    if (opus) {
        const auto limited = out.parent_path() / "limited.caf";
        std::filesystem::remove(limited);
        if (limit) bc::CodecCeiling::writeLimited(clean, *limit, limited);
        bc::OpusFile::encode(limit ? limited : clean, out, false, 96'000, bc::neverCancelled);
        return;
    }
    BenchAac writer(out);
    if (limit) {
        bc::CodecCeiling::limited(clean, *limit, [&](bc::PlanarAudio block) { writer.write(std::move(block)); });
    } else {
        bc::media::AudioFileReader reader(clean);
        for (std::int64_t at = 0; at < reader.frames(); at += 65'536)
            writer.write(reader.read(at, std::min<std::int64_t>(65'536, reader.frames() - at)));
    }
    writer.close();
}

// processing_export_bench ceiling [m4a|opus] [file]: the onsets, or the file
// (48 kHz stereo float) as the speech.
int ceilingBench(int argc, char** argv) {
    const bool opus = argc > 2 && std::string(argv[2]) == "opus";
    const auto scratch = bc::fs::TemporaryFolder::create("ceiling-bench-");
    const auto raw = scratch.path() / "raw.caf";
    if (argc > 3) {
        bc::AudioMedia::convert(argv[3], raw, false, 48000, bc::neverCancelled);
    } else {
        writeOnsets(raw, 600 * 48000);
    }
    // The polished render's limiter, in the codec's band and started below
    // the ceiling by the codec's margin.
    const double ceiling = bc::PolishSettings::defaultCeilingDB;
    const int channels = bc::media::AudioFileReader(raw).channels();
    const bc::CodecCeiling::Allowance codec =
        opus ? bc::CodecCeiling::allowance(bc::CodecCeiling::Codec::opus, 96'000, channels)
             : bc::CodecCeiling::allowance(bc::CodecCeiling::Codec::aac, bc::AudioMedia::kAacBitRate, channels);
    const double margin = codec.marginDB;
    const auto clean = scratch.path() / "clean.caf";
    bc::CodecCeiling::writeLimited(raw, bc::CodecCeiling::Limit{ceiling - margin, 0.0, 0.0, codec.bandHz}, clean);
    const bc::CodecCeiling::Figures cleanFigures = bc::CodecCeiling::measure(clean);
    const std::string extension = opus ? ".opus" : ".m4a";
    const auto first = scratch.path() / ("export" + extension);
    const bc::media::AudioFileReader reader(clean);
    std::vector<double> encode, keep, measure, check;
    bc::CodecCeiling::Figures firstFigures, keptFigures;
    bc::CodecCeiling::Outcome outcome;
    bc::PatchCeiling::Outcome patches;
    for (int run = 0; run < 3; ++run) {
        auto start = Clock::now();
        encodeLossy(opus, clean, first, std::nullopt);
        encode.push_back(seconds(Clock::now() - start));
        // The clean file the mix writes beside the encoder.
        const auto copy = scratch.path() / "kept.caf";
        std::filesystem::remove(copy);
        {
            bc::media::AudioFileReader source(clean);
            bc::media::AudioFileWriter writer(copy, bc::media::AudioFileType::caf, 2, 48000);
            std::vector<bc::PlanarAudio> blocks;
            for (std::int64_t at = 0; at < source.frames(); at += 65'536)
                blocks.push_back(source.read(at, std::min<std::int64_t>(65'536, source.frames() - at)));
            start = Clock::now();
            for (const auto& block : blocks) writer.write(block);
            writer.close();
        }
        keep.push_back(seconds(Clock::now() - start));
        // The check as the export makes it: measures, and new encodes until one holds.
        start = Clock::now();
        firstFigures = bc::CodecCeiling::measure(first);
        measure.push_back(seconds(Clock::now() - start));
        if (!opus) {
            // Only stretches around the packets that went over are encoded again, and spliced in.
            start = Clock::now();
            patches = bc::PatchCeiling::holdAac(clean, first, scratch.path() / "spliced.m4a", ceiling, ceiling - margin,
                                                   bc::AudioMedia::kAacBitRate);
            check.push_back(seconds(Clock::now() - start));
            keptFigures = bc::CodecCeiling::measure(first);
            std::filesystem::remove(first);
            continue;
        }
        const auto fileOf = [&](int n) {
            return n == 0 ? first : scratch.path() / ("again-" + std::to_string(n) + extension);
        };
        bc::CodecCeiling::LoudnessKeeper keeper(clean, std::nullopt);
        bc::CodecCeiling::Steps steps;
        steps.keepLoudness = [&](double c) { return keeper.at(c); };
        steps.decodedPeak = [&](int n) { return n == 0 ? firstFigures.truePeakDB : bc::CodecCeiling::measure(fileOf(n)).truePeakDB; };
        steps.encode = [&](const bc::CodecCeiling::Limit& l, int n) { encodeLossy(opus, clean, fileOf(n), l); };
        steps.drop = [&](int n) { std::filesystem::remove(fileOf(n)); };
        outcome = bc::CodecCeiling::hold(ceiling, ceiling - margin, steps);
        check.push_back(seconds(Clock::now() - start));
        keptFigures = bc::CodecCeiling::measure(fileOf(outcome.encode));
        std::filesystem::remove(fileOf(outcome.encode));
    }
    const double audio = static_cast<double>(reader.frames()) / 48000.0;
    const double extra = median(keep) + median(check);
    std::printf("audio_s: %.2f\n", audio);
    std::printf("codec: %s\n", opus ? "opus 96 kbit/s" : "aac 192 kbit/s");
    std::printf("encoder_threads: %zu\n", bc::ComputePool::shared().threads());
    std::printf("limiter_start_dbtp: %.2f\n", ceiling - margin);
    std::printf("clean_peak_dbtp: %.2f\n", cleanFigures.truePeakDB);
    std::printf("clean_lufs: %.2f\n", cleanFigures.integratedLUFS);
    std::printf("%s_encode_s: %.3f\n", opus ? "opus" : "aac", median(encode));
    std::printf("first_encode_peak_dbtp: %.2f\n", firstFigures.truePeakDB);
    std::printf("first_encode_lufs: %.2f\n", firstFigures.integratedLUFS);
    std::printf("clean_file_s: %.3f\n", median(keep));
    std::printf("decode_and_measure_s: %.3f\n", median(measure));
    if (opus) {
        std::printf("reencodes: %d\n", outcome.encode);
        // Every new encode is of the whole file.
        std::printf("reencoded_audio_s: %.2f\n", audio * outcome.encode);
        std::printf("reencode_limit_dbtp: %.2f\n", outcome.limit ? outcome.limit->ceilingDB : ceiling - margin);
        std::printf("reencode_gain_db: %.2f\n", outcome.limit ? outcome.limit->gainDB : 0.0);
        std::printf("reencode_gain_after_limiter_db: %.2f\n", outcome.limit ? outcome.limit->afterGainDB : 0.0);
        std::printf("held: %d\n", outcome.held ? 1 : 0);
    } else {
        std::printf("band_hz: %.0f\n", codec.bandHz);
        std::printf("patches: %lld\n", static_cast<long long>(patches.patches));
        std::printf("patch_encodes: %lld\n", static_cast<long long>(patches.patchEncodes));
        std::printf("patch_encodes_with_long_lead_in: %lld\n", static_cast<long long>(patches.longLeadIns));
        // What the new encodes read, lead-ins included, against the file.
        std::printf("reencoded_audio_s: %.2f\n", static_cast<double>(patches.packetsEncoded) * 1024.0 / 48000.0);
        std::printf("rounds: %d\n", patches.rounds);
        std::printf("writes: %d\n", patches.writes);
        std::printf("held: %d\n", patches.held ? 1 : 0);
    }
    std::printf("reencoded_peak_dbtp: %.2f\n", keptFigures.truePeakDB);
    std::printf("reencoded_lufs: %.2f\n", keptFigures.integratedLUFS);
    std::printf("reencoded_lufs_off_clean: %.2f\n", keptFigures.integratedLUFS - cleanFigures.integratedLUFS);
    std::printf("ceiling_check_extra_when_held_s: %.3f\n", median(keep) + median(measure));
    std::printf("ceiling_check_extra_with_reencodes_s: %.3f\n", extra);
    std::printf("ceiling_check_extra_over_encode: %.3f\n", extra / median(encode));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "ceiling") return ceilingBench(argc, argv);
    if (argc > 2 && std::string(argv[1]) == "onsets") {
        writeOnsets(argv[2], (argc > 3 ? std::atoll(argv[3]) : 600) * 48000);
        return 0;
    }
    const std::filesystem::path pack = std::filesystem::path(BRINDLECOVE_BINARY_DIR) / "resources/Models/fast.pack";
    if (!std::filesystem::exists(pack)) {
        std::printf("export_bench: skipped (no fast pack)\n");
        return 0;
    }
    const auto scratch = bc::fs::TemporaryFolder::create("export-bench-");
    const bool synthetic = argc <= 1 || std::string(argv[1]) == "-" || std::string(argv[1]).empty();
    const std::filesystem::path input = synthetic ? scratch.path() / "synthetic.caf" : std::filesystem::path(argv[1]);
    const std::string format = argc > 2 ? argv[2] : "m4a";
    const bool polish = argc > 3 && std::string(argv[3]) == "polish";
    const bool ceilingCheck = !(argc > 4 && std::string(argv[4]) == "nocheck");
    const bool comparing = argc > 4;
    if (synthetic) writeSynthetic(input, 60 * 48000);

    bc::MediaService media;
    bc::EnhancementService::Configuration configuration;
    configuration.stores = bc::EnhancedCache::Location{scratch.path() / "EnhancedAudio", bc::StorageProbe::system()};
    bc::EnhancementService enhancement(std::move(configuration));

    auto start = Clock::now();
    const auto prepared = media.prepare(input, std::nullopt);
    const double prepare = seconds(Clock::now() - start);
    const double audioSeconds = prepared->duration();
    const int channels = bc::media::AudioFileReader(prepared->pcm()).channels();

    bc::ExportSettings settings;
    settings.video = format == "video";
    settings.destination = scratch.path() / ("export." + (settings.video ? prepared->info().videoExtension() : format));
    settings.weights = pack;
    settings.amount = 0.8f;
    settings.polish.enabled = polish;
    std::map<Stage, Clock::time_point> firstReport;
    settings.progress = [&](const bc::ProcessingProgress& p) { firstReport.try_emplace(p.stage, Clock::now()); };
    start = Clock::now();
    bc::MediaExport exporter(media, enhancement);
    if (!ceilingCheck) exporter.skipCeilingCheckForBenchmark();
    exporter.run(*prepared, settings);
    const auto end = Clock::now();
    const double exportTime = seconds(end - start);

    // Stage times from the first report of each stage to the next stage's.
    auto stageTime = [&](Stage stage, std::optional<Stage> next) {
        const auto a = firstReport.find(stage);
        if (a == firstReport.end()) return 0.0;
        const auto b = next ? firstReport.find(*next) : firstReport.end();
        return seconds((b == firstReport.end() ? end : b->second) - a->second);
    };
    const double enhanceTime = stageTime(Stage::enhancing, polish ? Stage::polishing : Stage::writing) +
                               stageTime(Stage::preparing, Stage::enhancing);
    const double polishTime = stageTime(Stage::polishing, Stage::writing);
    const double writeTime = stageTime(Stage::writing, std::nullopt);

    if (comparing) {
        std::printf("audio_s: %.2f\n", audioSeconds);
        std::printf("format: %s\n", settings.video ? "video" : format.c_str());
        std::printf("ceiling_check: %d\n", ceilingCheck ? 1 : 0);
        std::printf("compute_threads: %zu\n", bc::ComputePool::shared().threads());
        std::printf("write_and_encode_s: %.3f\n", writeTime);
        std::printf("export_s: %.3f\n", exportTime);
        return 0;
    }
    bc::media::AudioFileReader reader(prepared->pcm());
    const auto audio = reader.read(0, reader.frames());
    const bc::DeepFilterNet3 engine(bc::ModelVault::loadArrays(pack, kFastPackDigest), 500);
    // Warmed up first, as the service's engine is by the time it cleans.
    (void)engine.process(std::span<const float>(audio.front().data(), std::min<std::size_t>(audio.front().size(), 96000)),
                         bc::neverCancelled);
    start = Clock::now();
    for (const auto& channel : audio) (void)engine.process(channel, bc::neverCancelled);
    const double bare = seconds(Clock::now() - start);

    std::printf("audio_s: %.2f\n", audioSeconds);
    std::printf("channels: %d\n", channels);
    std::printf("format: %s\n", settings.video ? "video" : format.c_str());
    std::printf("prepare_s: %.3f\n", prepare);
    std::printf("enhance_s: %.3f\n", enhanceTime);
    std::printf("polish_s: %.3f\n", polishTime);
    std::printf("write_and_encode_s: %.3f\n", writeTime);
    std::printf("export_s: %.3f\n", exportTime);
    std::printf("bare_engine_s: %.3f\n", bare);
    std::printf("export_rtf: %.2f\n", audioSeconds / (prepare + exportTime));
    std::printf("export_over_bare_engine_ratio: %.3f\n", (prepare + exportTime) / bare);
    return 0;
}
