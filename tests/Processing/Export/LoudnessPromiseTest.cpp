// What the window says of a polished export's loudness holds for the file,
// and what the export states of it (loudness and true peak) is the file's:
// every format and video copy stays under the ceiling after its codec, at
// every strength, target and amount of the fast model's cleanup, and
// keeping the original level keeps it. Figures are our meter's and FFmpeg's
// ebur128 (true peak on) for the same files; the tables state both.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "ExportFixtures.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/CodecCeiling.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Loudness/LoudnessAccumulator.h"
#include "Processing/Polish/PolishMix.h"
#include "Processing/Polish/VoicePolish.h"
#include "Processing/Store/EnhancedStore.h"
#include "Processing/Store/StoreTestSupport.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc::testing {
namespace {

using Strength = PolishSettings::Strength;
using Target = PolishSettings::Target;

// Speech in both channels with syllables of glottal pulses that start at
// once from near silence: the onsets that made AAC overshoot the ceiling.
std::filesystem::path onsetSpeech() {
    const auto path = fixtureFolder() / "onsets.caf";
    if (std::filesystem::exists(path)) return path;
    const auto voice = fixtureFolder() / "onsets-voice.wav";
    requireTool({"espeak-ng", "-s", "150", "-w", voice.string(),
                 "Pick it up. Take the top cap. Keep it. Put the kit back. Tip, tap, top. Pack the paper, Kate."});
    requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", voice.string(), "-f", "lavfi", "-i",
                 "anoisesrc=d=30:r=48000:a=0.0005:seed=3", "-f", "lavfi", "-i",
                 "aevalsrc=if(between(mod(t\\,0.8)\\,0.5\\,0.7)\\,0.4*(gt(mod(t*130\\,1)\\,0.93)-0.07)\\,0):s=48000:d=30",
                 "-filter_complex",
                 "[0]aresample=48000,apad=pad_dur=1[s];[s][2]amix=inputs=2:duration=first:normalize=0,"
                 "pan=stereo|c0=c0|c1=0.85*c0[v];[v][1]amix=inputs=2:duration=first:normalize=0[a]",
                 "-map", "[a]", "-ac", "2", "-c:a", "pcm_f32le", path.string()});
    return path;
}

// 24 s of the export bench's ceiling signal: syllables every 300 ms that
// open with a 10 ms noise burst from near silence, which AAC at 192 kbit/s
// lifts by 1 to 3 dB when they were limited in the whole band.
std::filesystem::path noiseBursts() {
    const auto path = fixtureFolder() / "noise-bursts.caf";
    if (std::filesystem::exists(path)) return path;
    const auto partial = fixtureFolder() / "noise-bursts.partial.caf";
    std::filesystem::remove(partial);
    writeNoiseBursts(partial, 24 * 48'000);
    std::filesystem::rename(partial, path);
    return path;
}

// 24 s of syllables that open with 50 ms of two high tones (16 and 11.36
// kHz), inside the band AAC keeps at 192 kbit/s: its own error there lifts
// them about 2 dB over its limiter, more than its margin.
std::filesystem::path highToneBursts() {
    const auto path = fixtureFolder() / "high-tone-bursts.wav";
    if (std::filesystem::exists(path)) return path;
    const std::string channel =
        "lt(mod(t\\,0.3)\\,0.05)*0.5*(sin(2*PI*16000*t)+sin(2*PI*11360*t))+"
        "lt(mod(t\\,0.3)\\,0.2)*(0.35*sin(2*PI*140*t)+0.15*sin(2*PI*2300*t))";
    const auto partial = fixtureFolder() / "high-tone-bursts.partial.wav";
    requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                 "aevalsrc=" + channel + "|0.85*(" + channel + "):s=48000:d=24", "-c:a", "pcm_f32le", partial.string()});
    std::filesystem::rename(partial, path);
    return path;
}

// One encoder thread: with more, where -shortest ends the picture depends on
// the machine's cores (751 or 754 frames), and the copy's figures with it.
std::filesystem::path onsetMovie(const std::string& name, const std::string& audioCodec) {
    const auto path = fixtureFolder() / name;
    if (std::filesystem::exists(path)) return path;
    requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=25", "-i",
                 onsetSpeech().string(), "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                 "-c:a", audioCodec, "-b:a", "320k", "-threads", "1", path.string()});
    return path;
}

// The file written, and the figures the export stated for it.
struct Exported {
    std::filesystem::path file;
    std::optional<LoudnessFigures> stated;
};

class LoudnessPromise : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("loudness-test-");
    std::filesystem::path out = scratch.path() / "out";
    std::shared_ptr<storetest::EngineLog> log = std::make_shared<storetest::EngineLog>();
    std::unique_ptr<EnhancementService> enhancement;
    std::unique_ptr<MediaService> media;

    void SetUp() override {
        std::filesystem::create_directories(out);
        EnhancementService::Configuration configuration;
        configuration.stores = EnhancedCache::Location{scratch.path() / "EnhancedAudio", StorageProbe::system()};
        configuration.loadFastEngine = storetest::fakeLoader(log, halved);
        enhancement = std::make_unique<EnhancementService>(std::move(configuration));
        media = std::make_unique<MediaService>();
    }

    Exported exportTo(const PreparedMedia& prepared, const std::string& name, PolishSettings polish, float amount = 1.0f) {
        ExportSettings settings;
        settings.weights = scratch.path() / "fast.pack";
        settings.destination = out / name;
        settings.amount = amount;
        settings.polish = polish;
        const std::string extension = settings.destination.extension().string();
        settings.video = prepared.info().hasVideo && extension != ".wav" && extension != ".m4a";
        Exported exported{settings.destination, std::nullopt};
        settings.progress = [&](const ProcessingProgress& report) {
            if (report.written) exported.stated = report.written;
        };
        MediaExport(*media, *enhancement).run(prepared, settings);
        return exported;
    }

    // The report the window shows for this recording and polish.
    PolishReport reportFor(const PreparedMedia& prepared, const PolishSettings& polish) {
        const auto folder = EnhancedStore::folder(prepared.cacheKey() + std::string(SpeechModel(SpeechModel::fast).cacheSuffix()),
                                                  scratch.path() / "EnhancedAudio");
        const int channels = AudioMedia::info(prepared.pcm()).channels;
        const auto plan = VoicePolish::readCachedPlan(folder, prepared.frames(), channels, polish, true);
        EXPECT_TRUE(plan.has_value());
        return plan ? plan->report : PolishReport{};
    }
};

PolishSettings polishOf(Strength strength, Target target) { return PolishSettings{true, strength, target}; }

// The figures of the exported file by both meters: under the ceiling, at
// the loudness shown for it and at the figures the export stated, within
// 0.1 LU and 0.1 dB by our meter; FFmpeg's ebur128 within 0.3 LU of ours.
CodecCeiling::Figures expectPromised(const Exported& exported, const PolishReport& shown, bool mono = false) {
    const auto ours = CodecCeiling::measure(exported.file);
    const auto theirs = ffmpegLoudness(exported.file, mono);
    std::printf("%s: ours %.2f LUFS %.2f dBTP, ffmpeg %.2f LUFS %.2f dBTP, shown %.2f LUFS %.2f dBTP, stated %.2f LUFS %.2f dBTP\n",
                exported.file.filename().c_str(), ours.integratedLUFS, ours.truePeakDB, theirs.integratedLUFS, theirs.truePeakDB,
                shown.outputLUFS, shown.truePeakDB, exported.stated ? exported.stated->integratedLUFS : -999.0,
                exported.stated ? exported.stated->truePeakDB : -999.0);
    EXPECT_LE(ours.truePeakDB, -1.0);
    EXPECT_LE(theirs.truePeakDB, -1.0);
    EXPECT_NEAR(ours.integratedLUFS, shown.outputLUFS, 0.1);
    EXPECT_NEAR(theirs.integratedLUFS, ours.integratedLUFS, 0.3);
    EXPECT_TRUE(exported.stated.has_value());
    if (exported.stated) {
        EXPECT_NEAR(exported.stated->integratedLUFS, ours.integratedLUFS, 0.1);
        EXPECT_NEAR(exported.stated->truePeakDB, ours.truePeakDB, 0.1);
    }
    // "Loudness limited to about X LUFS" names the loudness shown.
    for (const std::string& note : shown.notes) {
        const std::string prefix = "Loudness limited to about ";
        if (note.rfind(prefix, 0) == 0) {
            EXPECT_NEAR(std::atof(note.c_str() + prefix.size()), shown.outputLUFS, 0.051) << note;
        }
    }
    return ours;
}

// The same, and the file's peak near the ceiling: its limiter is not set
// lower than its codec's margin needs (a lossy file peaks up to about half
// a dB under the ceiling, a WAV at the peak shown), and FFmpeg's true peak
// agrees with ours. Figures of one run only: the codecs' and kernels' own
// rounding moves a lossy peak by a tenth of a dB from one processor to the
// next.
CodecCeiling::Figures expectNearTheCeiling(const Exported& exported, const PolishReport& shown) {
    const auto ours = expectPromised(exported, shown);
    const auto theirs = ffmpegLoudness(exported.file);
    EXPECT_GE(ours.truePeakDB, PolishSettings::defaultCeilingDB - 1.0);
    EXPECT_NEAR(theirs.truePeakDB, ours.truePeakDB, 0.25);
    if (exported.file.extension() == ".wav") {
        EXPECT_NEAR(ours.truePeakDB, shown.truePeakDB, 0.1);
    }
    return ours;
}

TEST_F(LoudnessPromise, EveryFormatHoldsTheCeilingAndTheShownLoudness) {
    const auto audio = media->prepare(onsetSpeech(), std::nullopt);
    const auto mp4 = media->prepare(onsetMovie("onsets.mp4", "aac"), std::nullopt);
    const auto mkv = media->prepare(onsetMovie("onsets.mkv", "libopus"), std::nullopt);
    struct Case {
        const char* name;
        const PreparedMedia* source;
        Strength strength;
        Target target;
    };
    // Before the check after the codec, the M4A decoded at -0.90 dBTP
    // (standard) and -0.39 dBTP (strong), over the ceiling it promised.
    // Lossy files start their limiter below the ceiling by their codec's
    // margin, with the gain before it that keeps the loudness shown, and
    // limit in the band their encoder is set to keep.
    const Case cases[] = {
        {"standard.wav", audio.get(), Strength::standard, Target::podcast},
        {"standard.m4a", audio.get(), Strength::standard, Target::podcast},
        {"standard.opus", audio.get(), Strength::standard, Target::podcast},
        {"standard.webm", audio.get(), Strength::standard, Target::podcast},
        {"standard.mp4", mp4.get(), Strength::standard, Target::podcast},
        {"standard.mkv", mkv.get(), Strength::standard, Target::podcast},
        {"strong.wav", audio.get(), Strength::strong, Target::video},
        {"strong.m4a", audio.get(), Strength::strong, Target::video},
        {"strong.opus", audio.get(), Strength::strong, Target::video},
        {"strong.webm", audio.get(), Strength::strong, Target::video},
        {"strong.mp4", mp4.get(), Strength::strong, Target::video},
        {"strong.mkv", mkv.get(), Strength::strong, Target::video},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PolishSettings polish = polishOf(c.strength, c.target);
        const auto exported = exportTo(*c.source, c.name, polish);
        expectNearTheCeiling(exported, reportFor(*c.source, polish));
    }
}

// The real AAC lifts noise bursts from silence (by dropping what lies above
// the band it keeps) and high tones (by its own error there). Limited in
// its band, the bursts hold the ceiling at once; the tones go over it by
// more than the codec's margin, and the check encodes the stretches
// around them again. Either way the file holds the ceiling, near it, at
// the loudness shown, as long as its source.
TEST_F(LoudnessPromise, SharpOnsetsAndHighTonesHoldTheCeilingThroughTheRealAac) {
    struct Case {
        const char* name;
        std::filesystem::path source;
        bool overOnce;
    };
    const Case cases[] = {{"bursts", noiseBursts(), false}, {"tones", highToneBursts(), true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prepared = media->prepare(c.source, std::nullopt);
        const PolishSettings polish = polishOf(Strength::standard, Target::podcast);
        // What the M4A's encoder is given, encoded once.
        RenderRequest request;
        request.source = prepared->pcm();
        request.destination = out / (std::string(c.name) + "-encoder-input.wav");
        request.weights = scratch.path() / "fast.pack";
        request.sourceIsPrepared = true;
        request.cacheKey = prepared->cacheKey();
        request.polish = polish;
        request.laterCodec = CodecCeiling::allowance(CodecCeiling::Codec::aac, AudioMedia::kAacBitRate, 2);
        MediaExport(*media, *enhancement).render(request);
        const auto once = out / (std::string(c.name) + "-encoded-once.m4a");
        AudioMedia::convert(request.destination, once, true, 48'000, neverCancelled);
        const double oncePeak = CodecCeiling::measure(once).truePeakDB;
        if (c.overOnce) {
            EXPECT_GT(oncePeak, PolishSettings::defaultCeilingDB + 1.0);
        } else {
            EXPECT_LE(oncePeak, PolishSettings::defaultCeilingDB);
        }

        std::optional<double> keptPeak;
        ExportSettings settings;
        settings.weights = scratch.path() / "fast.pack";
        settings.destination = out / (std::string(c.name) + ".m4a");
        settings.polish = polish;
        settings.progress = [&](const ProcessingProgress& report) {
            if (report.keptPeakDB) keptPeak = report.keptPeakDB;
        };
        MediaExport(*media, *enhancement).run(*prepared, settings);
        const auto ours = CodecCeiling::measure(settings.destination);
        const auto theirs = ffmpegLoudness(settings.destination);
        const PolishReport shown = reportFor(*prepared, polish);
        std::printf("%s.m4a: encoded once %.2f dBTP; ours %.2f LUFS %.2f dBTP, ffmpeg %.2f LUFS %.2f dBTP, shown %.2f LUFS\n",
                    c.name, oncePeak, ours.integratedLUFS, ours.truePeakDB, theirs.integratedLUFS, theirs.truePeakDB,
                    shown.outputLUFS);
        EXPECT_FALSE(keptPeak.has_value());
        EXPECT_LE(ours.truePeakDB, PolishSettings::defaultCeilingDB);
        EXPECT_GE(ours.truePeakDB, PolishSettings::defaultCeilingDB - 1.0);
        EXPECT_LE(theirs.truePeakDB, -1.0);
        // The bursts are polished to the limiter throughout (the plan is held
        // back by their peaks): the lower limiter of the codec's road is made
        // up by its gain, and the file is as loud as shown.
        EXPECT_NEAR(ours.integratedLUFS, shown.outputLUFS, 0.1);
        EXPECT_EQ(AudioMedia::info(settings.destination).frames, prepared->frames());
        EXPECT_EQ(probedDurationTs(settings.destination), prepared->frames());
    }
}

TEST_F(LoudnessPromise, EveryAmountExportsWhatTheWindowShows) {
    const auto prepared = media->prepare(onsetSpeech(), std::nullopt);
    const PolishSettings polish = polishOf(Strength::strong, Target::video);
    struct Case {
        float amount;
        const char* name;
    };
    std::optional<double> fullLUFS, partLUFS;
    for (const Case c : {Case{0.48f, "amount48.wav"}, Case{1.0f, "amount100.wav"}, Case{0.48f, "amount48.m4a"}}) {
        SCOPED_TRACE(c.name);
        const auto exported = exportTo(*prepared, c.name, polish, c.amount);
        // What the window shows at the amount (the preview session's figures).
        const PolishReport shown = reportAtAmount(reportFor(*prepared, polish), c.amount);
        const double lufs = expectNearTheCeiling(exported, shown).integratedLUFS;
        (c.amount < 1.0f ? partLUFS : fullLUFS) = lufs;
    }
    // Less of the cleanup mixed in is quieter here, by more than the meters'
    // tolerance (1.7 LU when measured): the amount reaches the file.
    ASSERT_TRUE(fullLUFS && partLUFS);
    EXPECT_LT(*partLUFS, *fullLUFS - 1.0);
}

TEST_F(LoudnessPromise, KeepOriginalLevelKeepsIt) {
    const auto prepared = media->prepare(onsetSpeech(), std::nullopt);
    const double original = CodecCeiling::measure(prepared->pcm()).integratedLUFS;
    for (const Strength strength : kAllPolishStrengths) {
        SCOPED_TRACE(std::string(rawValue(strength)));
        const PolishSettings polish = polishOf(strength, Target::keepLevel);
        const auto file = exportTo(*prepared, std::string(rawValue(strength)) + "-keep.wav", polish).file;
        const double exported = CodecCeiling::measure(file).integratedLUFS;
        std::printf("keep %s: original %.2f LUFS, exported %.2f LUFS, ffmpeg %.2f LUFS\n", std::string(rawValue(strength)).c_str(),
                    original, exported, ffmpegLoudness(file).integratedLUFS);
        EXPECT_NEAR(exported, original, 1.0);
        EXPECT_NEAR(reportFor(*prepared, polish).outputLUFS, exported, 0.1);
        EXPECT_FALSE(reportFor(*prepared, polish).targetLUFS.has_value());
    }
}

// Every format, strength, target and amount. The whole product is 6 × 3 ×
// 4 × 3 = 216 exports; these 24 are each format at each target, with the
// strength and the amount cycled so that every pair of format, strength,
// target and amount occurs, plus a mono recording in each audio format.
TEST_F(LoudnessPromise, EveryFormatStrengthTargetAndAmountIsWhatIsShown) {
    const auto stereo = media->prepare(onsetSpeech(), std::nullopt);
    const auto mp4 = media->prepare(onsetMovie("onsets.mp4", "aac"), std::nullopt);
    const auto mkv = media->prepare(onsetMovie("onsets.mkv", "libopus"), std::nullopt);
    const auto monoPath = fixtureFolder() / "onsets-mono.caf";
    if (!std::filesystem::exists(monoPath)) {
        const auto partial = fixtureFolder() / "onsets-mono.partial.caf";
        requireTool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", onsetSpeech().string(), "-af", "pan=mono|c0=c0", "-c:a",
                     "pcm_f32le", partial.string()});
        std::filesystem::rename(partial, monoPath);
    }
    const auto mono = media->prepare(monoPath, std::nullopt);
    struct Format {
        const char* extension;
        const PreparedMedia* source;
    };
    const Format formats[] = {{"wav", stereo.get()}, {"m4a", stereo.get()}, {"opus", stereo.get()},
                              {"webm", stereo.get()}, {"mp4", mp4.get()},   {"mkv", mkv.get()}};
    const float amounts[] = {1.0f, 0.8f, 0.46f};
    struct Row {
        const Format* format;
        Strength strength;
        Target target;
        float amount;
        bool mono;
    };
    std::vector<Row> rows;
    for (int f = 0; f < 6; ++f)
        for (int t = 0; t < 4; ++t)
            rows.push_back(Row{&formats[f], kAllPolishStrengths[(f + t) % 3], kAllPolishTargets[t], amounts[(f + 2 * t) % 3], false});
    const Format monoFormats[] = {{"wav", mono.get()}, {"m4a", mono.get()}, {"opus", mono.get()}, {"webm", mono.get()}};
    for (int f = 0; f < 4; ++f)
        rows.push_back(Row{&monoFormats[f], kAllPolishStrengths[f % 3], kAllPolishTargets[(f + 1) % 4], amounts[(f + 1) % 3], true});
    for (const Row& row : rows) {
        const std::string name = std::string(row.mono ? "mono-" : "") + std::string(rawValue(row.strength)) + "-" +
                                 std::string(rawValue(row.target)) + "-" + std::to_string(std::lround(row.amount * 100)) + "." +
                                 row.format->extension;
        SCOPED_TRACE(name);
        const PolishSettings polish = polishOf(row.strength, row.target);
        const auto exported = exportTo(*row.format->source, name, polish, row.amount);
        const PolishReport shown = reportAtAmount(reportFor(*row.format->source, polish), row.amount);
        const auto ours = expectPromised(exported, shown, row.mono);
        // The WAV is the audio shown, peak and all.
        if (std::string(row.format->extension) == "wav") {
            EXPECT_NEAR(ours.truePeakDB, shown.truePeakDB, 0.1);
        }
    }
}

}  // namespace
}  // namespace bc::testing
