// The first polished lossy export after a preview against the same export
// with both of its plans cached: after the preview (the recording cleaned
// and its plain polish plan made, as the preview does) the first M4A
// export also plans its road; the next one finds both plans. For 1, 10 and
// 15 minutes of stereo speech (espeak-ng's), each export timed from its start to the
// file in place, with how long its polishing stage took; at the full amount
// (the default) and at 80 % (the fast model's amount lowered, the mix with
// a gain of its own). Each amount's first export finds no road plan.
//
// Usage: processing_first_export_bench [minutes ...]   (default 1 10 15)
// Prints `name: value` lines; the last, the headline, is the largest ratio
// of the first export's time over the cached one's (goal: at most 1.15).
// Needs the build's fast pack.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Processing/Audio/PCMFileSource.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Polish/VoicePolish.h"
#include "Processing/Store/CleanedAudioSource.h"
#include "Processing/Store/EnhancedStore.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"
#include "StereoRecording.h"

namespace {

using Clock = std::chrono::steady_clock;
using Stage = bc::ProcessingProgress::Stage;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Speech from espeak-ng (a voice-band tone in syllables without it),
// repeated, the right channel a little quieter, each with its own noise.
void writeSpeech(const std::filesystem::path& path, std::int64_t frames) {
    const auto wav = path.parent_path() / "voice.wav";
    const auto raw = path.parent_path() / "voice.f32";
    const std::string speak = "espeak-ng -v en-us -w " + quoted(wav) +
                              " 'Polishing a long talk takes one pass over its sound to shape it, and a few more "
                              "to bring it to the loudness shown, before the file is written.' > /dev/null 2>&1";
    const std::string convert =
        "sox " + quoted(wav) + " -r 48000 -c 1 -e floating-point -b 32 -t raw " + quoted(raw) + " > /dev/null 2>&1";
    std::vector<float> voice;
    if (std::system(speak.c_str()) == 0 && std::system(convert.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        float v;
        while (in.read(reinterpret_cast<char*>(&v), sizeof v)) voice.push_back(v);
    }
    if (voice.empty()) {
        voice.resize(48000 * 4);
        for (std::size_t i = 0; i < voice.size(); ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            voice[i] = static_cast<float>(0.2 * std::sin(M_PI * std::fmod(t, 0.27) / 0.27) * std::sin(2 * M_PI * 160.0 * t));
        }
    }
    bc::bench::writeStereoRecording(path, frames, voice, {0.6f, 0.85f, 0.01f, 5});
}

struct Timed {
    double total = 0;
    double polishing = 0;
};

Timed exportOnce(bc::MediaService& media, bc::EnhancementService& enhancement, const bc::PreparedMedia& prepared,
                 const std::filesystem::path& destination, const std::filesystem::path& pack, float amount) {
    bc::ExportSettings settings;
    settings.destination = destination;
    settings.weights = pack;
    settings.amount = amount;
    settings.polish.enabled = true;
    std::optional<Clock::time_point> polishing, writing;
    settings.progress = [&](const bc::ProcessingProgress& p) {
        if (p.stage == Stage::polishing && !polishing) polishing = Clock::now();
        if (p.stage == Stage::writing && !writing) writing = Clock::now();
    };
    const auto start = Clock::now();
    bc::MediaExport(media, enhancement).run(prepared, settings);
    Timed timed;
    timed.total = seconds(Clock::now() - start);
    if (polishing && writing) timed.polishing = seconds(*writing - *polishing);
    return timed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path pack = std::filesystem::path(BRINDLECOVE_BINARY_DIR) / "resources/Models/fast.pack";
    if (!std::filesystem::exists(pack)) {
        std::printf("first_export_bench: skipped (no fast pack)\n");
        return 0;
    }
    std::vector<double> minutes;
    for (int i = 1; i < argc; ++i) minutes.push_back(std::atof(argv[i]));
    if (minutes.empty()) minutes = {1, 10, 15};

    double worst = 0;
    for (const double length : minutes) {
        const auto scratch = bc::fs::TemporaryFolder::create("first-export-bench-");
        const auto input = scratch.path() / "speech.caf";
        writeSpeech(input, static_cast<std::int64_t>(length * 60.0 * 48000.0));
        bc::MediaService media;
        const auto stores = scratch.path() / "EnhancedAudio";
        bc::EnhancementService::Configuration configuration;
        configuration.stores = bc::EnhancedCache::Location{stores, bc::StorageProbe::system()};
        bc::EnhancementService enhancement(std::move(configuration));
        const auto prepared = media.prepare(input, std::nullopt);

        // The preview: cleaned, and its plain plan made and cached.
        enhancement.prepareEnhanced(prepared->pcm(), pack, bc::SpeechModel::fast, prepared->cacheKey(), nullptr);
        bc::PCMFileSource original(prepared->pcm());
        bc::CleanedAudioSource cleaned(prepared->cacheKey(), bc::SpeechModel::fast, original.frames(), original.channels(),
                                       stores);
        const auto folder = bc::EnhancedStore::folder(prepared->cacheKey() + std::string(bc::SpeechModel(bc::SpeechModel::fast).cacheSuffix()),
                                                      stores);
        bc::PolishSettings polish;
        polish.enabled = true;
        const auto previewStart = Clock::now();
        bc::VoicePolish::plan(cleaned, &original, folder, polish, nullptr);
        const double previewPlan = seconds(Clock::now() - previewStart);

        for (const float amount : {1.0f, 0.8f}) {
            // No road plan from the amount before.
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                const std::string file = entry.path().filename().string();
                if (file.starts_with("polish-plan-") && file.find("hz-") != std::string::npos)
                    std::filesystem::remove(entry.path());
            }
            const std::string at = amount < 1.0f ? "_at80" : "";
            const Timed first = exportOnce(media, enhancement, *prepared, scratch.path() / ("first" + at + ".m4a"), pack, amount);
            const Timed cached = exportOnce(media, enhancement, *prepared, scratch.path() / ("cached" + at + ".m4a"), pack, amount);
            const double ratio = first.total / cached.total;
            worst = std::max(worst, ratio);
            const std::string name = std::to_string(static_cast<int>(std::lround(length))) + "min" + at;
            if (amount == 1.0f) {
                std::printf("%s_audio_s: %.1f\n", name.c_str(), prepared->duration());
                std::printf("%s_preview_plan_s: %.3f\n", name.c_str(), previewPlan);
            }
            std::printf("%s_first_export_s: %.3f\n", name.c_str(), first.total);
            std::printf("%s_first_export_road_plan_s: %.3f\n", name.c_str(), first.polishing);
            std::printf("%s_cached_export_s: %.3f\n", name.c_str(), cached.total);
            std::printf("%s_cached_export_polish_s: %.3f\n", name.c_str(), cached.polishing);
            std::printf("%s_first_over_cached: %.3f\n", name.c_str(), ratio);
            std::fflush(stdout);
        }
    }
    std::printf("first_over_cached_worst: %.3f\n", worst);
    return 0;
}
