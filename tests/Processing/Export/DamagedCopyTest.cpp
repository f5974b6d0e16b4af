// Video copies of damaged and edited recordings, held to the source's own
// content: the time-coded signal (whose every quarter second names its
// time) under a picture, damaged by random bytes over audio blocks or cut
// by an editor in its edit list, copied, and the copy's audio decoded on
// its own clock from its first picture. Every undamaged piece must be
// found once, at its time against the picture; a damaged one may be
// missing, nothing else. A copy that would lose its sound is not saved.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ExportFixtures.h"
#include "Processing/Export/MediaExport.h"
#include "Processing/Media/DamageRecipes.h"
#include "Processing/Media/MediaService.h"
#include "Processing/Store/StoreTestSupport.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"
#include "support/TimeCodedSignal.h"

namespace bc::testing {
namespace {

namespace fsys = std::filesystem;
using Args = std::vector<std::string>;

constexpr int kPieces = 32;  // 8 s

std::string probe(const Args& arguments) {
    std::string out;
    EXPECT_TRUE(runTool(arguments, &out));
    return out;
}

double firstPicture(const fsys::path& file) {
    return std::stod(probe({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-read_intervals",
                            "%+#1", "-of", "csv=p=0", file.string()}));
}


class DamagedCopy : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("damaged-copy-");
    std::shared_ptr<storetest::EngineLog> log = std::make_shared<storetest::EngineLog>();
    std::unique_ptr<EnhancementService> enhancement;
    MediaService media;
    const TimeCodedSignal signal{kPieces};

    void SetUp() override {
        EnhancementService::Configuration configuration;
        configuration.stores = EnhancedCache::Location{scratch.path() / "EnhancedAudio", StorageProbe::system()};
        configuration.loadFastEngine = storetest::fakeLoader(log, halved);
        enhancement = std::make_unique<EnhancementService>(std::move(configuration));
        signal.writeWav(at("source.wav"), 48000, 1);
    }

    fsys::path at(const std::string& name) const { return scratch.path() / name; }

    fsys::path encode(const std::string& name, const Args& audio, const Args& extra = {}) {
        Args args{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                  "testsrc=size=64x48:rate=25:duration=" + std::to_string(signal.seconds()), "-i", at("source.wav").string(),
                  "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "0", "-g", "25"};
        args.insert(args.end(), audio.begin(), audio.end());
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(at(name).string());
        requireTool(args);
        return at(name);
    }

    // Exports the video copy of `source`; the failure's sentence when refused.
    std::optional<std::string> copy(const fsys::path& source, const fsys::path& output) {
        try {
            const auto prepared = media.prepare(source, std::nullopt);
            ExportSettings settings;
            settings.weights = at("fast.pack");  // the fake engine reads nothing
            settings.destination = output;
            settings.video = true;
            MediaExport(media, *enhancement).run(*prepared, settings);
        } catch (const Failure& failure) {
            return failure.description();
        }
        return std::nullopt;
    }

    // The copy's sound from its first picture on, against where each piece
    // of the source belongs from the source's first picture.
    void expectAgainstPicture(const std::string& label, const fsys::path& copied,
                              const std::function<std::optional<std::int64_t>(int)>& expectedAt) {
        const std::vector<float> sound = timedDecode(copied, firstPicture(copied));
        const auto report = measurePlacement(signal, sound, expectedAt, 72);
        std::printf("[ copy ] %-48s %s: %s\n", label.c_str(), report.ok() ? "ok" : "FAIL", report.summary().c_str());
        EXPECT_TRUE(report.ok()) << label << ": " << report.summary() << "\n" << report.detail;
    }
};

// An MKV whose audio blocks at 1.5 s are overwritten by random bytes, as a
// bad sector or a resumed download leaves them: the copy keeps its sound,
// every undamaged piece where it played against the picture.
TEST_F(DamagedCopy, RandomBytesOverAudioBlocksCostOnlyThoseBlocks) {
    for (const auto& [codec, name] : {std::pair{Args{"-c:a", "aac", "-b:a", "128k"}, "aac"}, std::pair{Args{"-c:a", "flac"}, "flac"}}) {
        const fsys::path plain = encode(std::string("plain-") + name + ".mkv", codec);
        const std::vector<AudioPacket> packets = audioPackets(plain);
        ASSERT_GT(packets.size(), 20u);
        std::size_t first = 0;
        while (first < packets.size() && packets[first].seconds < 1.5) ++first;
        ASSERT_LT(first + 3, packets.size());
        damage::Bytes bytes = damage::read(plain);
        std::mt19937 random(61);
        // From a little before the first block's ID through the third's data.
        for (std::size_t b = packets[first].pos - 4; b < packets[first + 2].pos + packets[first + 2].size + 8; ++b)
            bytes[b] = static_cast<char>(random() & 0xff);
        const fsys::path source = at(std::string("damaged-") + name + ".mkv");
        damage::write(source, bytes);
        const double from = packets[first].seconds - packets[first].duration, to = packets[first + 2].seconds + 2 * packets[first + 2].duration;
        // ffmpeg's AAC in Matroska states no priming: the content plays a frame late.
        const double lead = std::string(name) == "aac" ? 1024.0 / 48000 : 0.0;
        const double picture = firstPicture(source);
        const fsys::path output = at(std::string("copy-") + name + ".mkv");
        const auto refused = copy(source, output);
        ASSERT_FALSE(refused) << *refused;
        expectAgainstPicture(std::string("mkv h264+") + name + ", random bytes over 3 blocks at 1.5 s", output, [&](int k) -> std::optional<std::int64_t> {
            const double start = k * TimeCodedSignal::kPieceSeconds;
            if (start + TimeCodedSignal::kPieceSeconds > from && start < to) return kEitherWay;
            return std::llround((start + lead - picture) * TimeCodedSignal::kRate);
        });
    }
}

// An editor's cut kept in a movie's edit lists (media 0-3 s, then from
// 4.3 s, the picture cut alike): a stream copy would show each track's
// media in one run, so the copy is refused before any work, with the
// reason. (The recording itself opens, its cut to the sample.)
TEST_F(DamagedCopy, ACutInTheEditListsIsRefusedBeforeTheWork) {
    for (const auto& [codec, name] : {std::pair{Args{"-c:a", "aac", "-b:a", "128k"}, "aac"},
                                      std::pair{Args{"-c:a", "flac", "-strict", "-2"}, "flac"}}) {
        const fsys::path plain = encode(std::string("plain-") + name + ".mp4", codec, {"-use_editlist", "1"});
        const fsys::path source = at(std::string("cut-") + name + ".mp4");
        damage::write(source, damage::withEdits(damage::read(plain), {{0.0, 3.0}, {4.3, signal.seconds() - 4.3}}, false));
        const int before = log->calls;
        const auto refused = copy(source, at(std::string("copy-") + name + ".mp4"));
        ASSERT_TRUE(refused) << name;
        EXPECT_NE(refused->find("skips parts"), std::string::npos) << *refused;
        EXPECT_EQ(log->calls, before) << "refused only after the cleaning";
    }
}

// A faststart MP4 cut short (a partial download) is refused before any
// work, with the reason.
TEST_F(DamagedCopy, ACutFaststartMovieIsRefusedBeforeTheWork) {
    const fsys::path whole = encode("whole.mp4", {"-c:a", "aac", "-b:a", "128k"}, {"-movflags", "+faststart"});
    const fsys::path source = at("partial.mp4");
    damage::write(source, damage::cutAt(damage::read(whole), 0.6));
    const auto refused = copy(source, at("copy-partial.mp4"));
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("incomplete"), std::string::npos) << *refused;
    EXPECT_EQ(log->calls, 0) << "refused only after the cleaning";
    EXPECT_FALSE(fsys::exists(at("copy-partial.mp4")));
}

}  // namespace
}  // namespace bc::testing
