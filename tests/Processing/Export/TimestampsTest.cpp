// Recordings as phones, screen recorders and live encoders write them: audio
// with a gap in its timestamps, audio that starts late, files that state no
// length, movie headers that state a useless one. Each is prepared on its
// own timestamps, against the ffmpeg tool's timestamp-keeping decode (the
// file's own timeline, holes filled with silence); a movie's video copy
// keeps its sound where the picture is.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ExportFixtures.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/VideoRemux.h"
#include "Processing/Media/DamageRecipes.h"
#include "Processing/Media/MediaService.h"
#include "containers/Matroska/Matroska.h"
#include "containers/OpusContainer/OggPage.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {
namespace {

namespace fsys = std::filesystem;
using damage::Bytes;

constexpr int kRate = 48000;
// A rising tone: no two stretches alike, so a shift shows as a lag.
const std::string kTone = "aevalsrc=0.5*sin(2*PI*(150*t+25*t*t)):s=48000:d=12";
const std::string kPicture = "testsrc=size=64x48:rate=10:duration=12";
// 2 s of audio lost at 6 s: every later packet 2 s later.
const std::string kGap = "setts=ts='if(gte(PTS*TB\\,6)\\,PTS+2/TB\\,PTS)'";

// The shift (in frames, within ±`reach`) that best lines `ours` up with
// `reference` over [from, from + length): 0 when they agree in time.
int bestLag(const std::vector<float>& ours, const std::vector<float>& reference, std::size_t from, std::size_t length, int reach) {
    double best = -1e300;
    int lag = 0;
    for (int shift = -reach; shift <= reach; ++shift) {
        double sum = 0;
        for (std::size_t i = from; i < from + length; ++i) {
            const auto j = static_cast<std::ptrdiff_t>(i) + shift;
            if (j < 0 || static_cast<std::size_t>(j) >= ours.size() || i >= reference.size()) continue;
            sum += static_cast<double>(ours[static_cast<std::size_t>(j)]) * reference[i];
        }
        if (sum > best) {
            best = sum;
            lag = shift;
        }
    }
    return lag;
}

float largestDifference(const std::vector<float>& a, const std::vector<float>& b, std::size_t from, std::size_t to) {
    float worst = 0;
    for (std::size_t i = from; i < std::min({to, a.size(), b.size()}); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

float loudest(const std::vector<float>& a, std::size_t from, std::size_t to) {
    float peak = 0;
    for (std::size_t i = from; i < std::min(to, a.size()); ++i) peak = std::max(peak, std::fabs(a[i]));
    return peak;
}

struct Case {
    std::string name;
    // Where the reference is silent because the file's audio is: a gap
    // [silentFrom, silentTo) or a late start [0, silentTo); none: no hole.
    double silentFrom = 0, silentTo = 0;
    bool movie = false;
    // Frames the ffmpeg tool's timing may be off by, and whether its
    // samples can be compared one for one: it rounds a Matroska Opus
    // track's CodecDelay (6.5 ms) to the file's 1 ms ticks, so its audio
    // starts 0.5 ms early, and then its resampler's drift correction
    // stretches the audio back by a frame a second; ours keeps the exact
    // delay. Everywhere else the two decodes are the same samples.
    int tickRounding = 0;
    bool sameSamples = true;
    // How far the described length may be from the prepared one: a FLAC
    // cut inside its last frame states that frame's length in its header.
    double describedSlack = 1100;
    // An empty edit every track of a movie shares is its clock offset, not
    // a lead: the reference is read from there on.
    double sharedOffset = 0;
};

class Timestamps : public ::testing::Test {
protected:
    fs::TemporaryFolder work = fs::TemporaryFolder::create("timestamps-");
    const MediaService service;

    fsys::path at(const std::string& name) const { return work.path() / name; }
    void ffmpeg(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
        requireTool(arguments);
    }
    Bytes streamed(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error"});
        std::string out;
        EXPECT_TRUE(runTool(arguments, &out));
        return out;
    }
};

// The last Ogg page's granule position set to `granule`, its checksum redone.
Bytes lastGranule(Bytes bytes, std::int64_t granule) {
    const std::size_t page = bytes.rfind("OggS");
    EXPECT_NE(page, std::string::npos);
    for (int i = 0; i < 8; ++i) bytes[page + 6 + i] = static_cast<char>((static_cast<std::uint64_t>(granule) >> (8 * i)) & 0xff);
    std::memset(bytes.data() + page + 22, 0, 4);
    const auto segments = static_cast<unsigned char>(bytes[page + 26]);
    std::size_t end = page + 27 + segments;
    for (std::size_t i = 0; i < segments; ++i) end += static_cast<unsigned char>(bytes[page + 27 + i]);
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data() + page);
    const std::uint32_t crc = oggPageCRC(ByteView(data, end - page));
    for (int i = 0; i < 4; ++i) bytes[page + 22 + i] = static_cast<char>((crc >> (8 * i)) & 0xff);
    return bytes;
}

// The movie header's timescale or duration (version 0) overwritten.
Bytes movieHeader(Bytes bytes, bool timescale, std::uint32_t value) {
    const auto found = damage::findBoxes(bytes, "mvhd");
    EXPECT_EQ(found.size(), 1u);
    const std::size_t box = found.front();
    EXPECT_EQ(bytes[box + 8], 0);
    const std::size_t field = box + (timescale ? 20 : 24);
    for (int i = 0; i < 4; ++i) bytes[field + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
    return bytes;
}

TEST_F(Timestamps, EveryRecordingIsReadOnItsOwnTimeline) {
    ffmpeg({"-f", "lavfi", "-i", kTone, "-c:a", "pcm_f32le", at("tone.wav").string()});
    ffmpeg({"-f", "lavfi", "-i", kPicture, "-i", at("tone.wav").string(), "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac",
            at("film.mp4").string()});
    ffmpeg({"-i", at("tone.wav").string(), "-c:a", "aac", at("tone.m4a").string()});
    std::vector<Case> cases;
    // Gaps in Matroska movies, each codec on its own extraction road.
    for (const auto& [codec, encoder] : {std::pair{"aac", "aac"}, std::pair{"ac3", "ac3"}, std::pair{"flac", "flac"},
                                         std::pair{"opus", "libopus"}}) {
        const std::string whole = std::string("film-") + codec + ".mkv";
        ffmpeg({"-i", at("film.mp4").string(), "-c:v", "copy", "-c:a", encoder, "-f", "matroska", at(whole).string()});
        ffmpeg({"-i", at(whole).string(), "-c", "copy", "-bsf:a", kGap, at(std::string("gap-") + codec + ".mkv").string()});
        const bool opus = std::string(codec) == "opus";
        cases.push_back({std::string("gap-") + codec + ".mkv", 6, 8, true, opus ? 24 : 0, !opus});
    }
    // Gaps in a movie's sample table, and in audio alone.
    ffmpeg({"-i", at("film.mp4").string(), "-c", "copy", "-bsf:a", kGap, at("gap.mp4").string()});
    ffmpeg({"-i", at("film.mp4").string(), "-c", "copy", "-bsf:a", kGap, at("gap.mov").string()});
    ffmpeg({"-i", at("tone.m4a").string(), "-c", "copy", "-bsf:a", kGap, at("gap.m4a").string()});
    cases.push_back({"gap.mp4", 6, 8, true});
    cases.push_back({"gap.mov", 6, 8, true});
    cases.push_back({"gap.m4a", 6, 8});
    // Late starts: audio alone (an empty edit in front: the file's clock
    // offset, dropped), and in movies (the audio's own lead, kept).
    for (const char* offset : {"1.5", "3"}) {
        ffmpeg({"-itsoffset", offset, "-i", at("tone.m4a").string(), "-c", "copy", at(std::string("late-") + offset + ".m4a").string()});
        Case late{std::string("late-") + offset + ".m4a"};
        // ffmpeg's muxer ends the empty edit at the first packet (the
        // encoder's priming, which it shows), on its millisecond ticks.
        late.sharedOffset = std::floor((std::stod(offset) - 1024.0 / kRate) * 1000) / 1000;
        cases.push_back(late);
    }
    ffmpeg({"-i", at("film.mp4").string(), "-itsoffset", "1.5", "-i", at("film.mp4").string(), "-map", "0:v", "-map", "1:a", "-c",
            "copy", at("late.mp4").string()});
    ffmpeg({"-i", at("film.mp4").string(), "-itsoffset", "1.5", "-i", at("film.mp4").string(), "-map", "0:v", "-map", "1:a", "-c",
            "copy", "-f", "matroska", at("late.mkv").string()});
    cases.push_back({"late.mp4", 0, 1.5, true});
    cases.push_back({"late.mkv", 0, 1.5, true});
    // No stated length: FLAC written to a pipe (STREAMINFO's total 0), the
    // same still being written (cut inside a frame), Ogg Opus whose last
    // granule is far too small.
    const Bytes piped = streamed({"-i", at("tone.wav").string(), "-c:a", "flac", "-f", "flac", "-"});
    damage::write(at("pipe.flac"), piped);
    damage::write(at("writing.flac"), damage::cutAt(piped, 0.7));
    ffmpeg({"-i", at("tone.wav").string(), "-c:a", "libopus", at("tone.opus").string()});
    damage::write(at("small-granule.opus"), lastGranule(damage::read(at("tone.opus")), 10));
    cases.push_back({"pipe.flac"});
    cases.push_back({"writing.flac", 0, 0, false, 0, true, 4608});
    cases.push_back({"small-granule.opus"});
    // Movie headers of no use over intact tracks.
    damage::write(at("mvhd-ones.mp4"), movieHeader(damage::read(at("film.mp4")), false, 0xffffffffu));
    damage::write(at("mvhd-zero.mp4"), movieHeader(damage::read(at("film.mp4")), true, 0));
    cases.push_back({"mvhd-ones.mp4", 0, 0, true});
    cases.push_back({"mvhd-zero.mp4", 0, 0, true});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<PreparedMedia> prepared;
        try {
            prepared = service.prepare(at(c.name), std::nullopt);
        } catch (const Failure& failure) {
            ADD_FAILURE() << "refused: " << failure.description();
            continue;
        }
        const std::vector<float> reference =
            c.sharedOffset > 0 ? timedDecode(at(c.name), c.sharedOffset) : timedDecode(at(c.name));
        const std::vector<float> ours = readAll(prepared->pcm())[0];
        const auto hole = static_cast<std::size_t>(c.silentTo * kRate);
        const auto after = hole + 4800;  // 100 ms on: past the decoder's restart
        const int lag = bestLag(ours, reference, after, 9600, 4800);
        // Before a gap too.
        const int earlyLag = bestLag(ours, reference, 48000, 9600, 4800);
        // The reference, moved by the lag its own rounding puts in.
        std::vector<float> aligned(reference.size(), 0.0f);
        for (std::size_t i = 0; i < reference.size(); ++i) {
            const auto from = static_cast<std::ptrdiff_t>(i) - lag;
            if (from >= 0 && static_cast<std::size_t>(from) < reference.size()) aligned[i] = reference[static_cast<std::size_t>(from)];
        }
        const float difference = largestDifference(ours, aligned, 2048, reference.size() - 2048);
        std::printf("[ %s ] prepared %zu frames (described %.3f s), ffmpeg %zu; lag %d, difference %.2g\n", c.name.c_str(),
                    ours.size(), prepared->info().duration, reference.size(), lag, difference);
        // As long as the ffmpeg tool's, within one codec frame of end
        // padding, and as long as described.
        EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(reference.size()), 1100);
        EXPECT_NEAR(static_cast<double>(ours.size()), prepared->info().duration * kRate, c.describedSlack);
        EXPECT_LE(std::abs(lag), c.tickRounding);
        if (c.silentFrom > 0) {
            EXPECT_LE(std::abs(earlyLag), c.tickRounding);
        }
        // The same samples at the same times (the Opus decoders, not the
        // same code, differ by a little), and silence where the file has none.
        if (c.sameSamples) {
            EXPECT_LT(difference, fsys::path(c.name).extension() == ".opus" ? 2e-3f : 1e-4f);
        }
        if (c.silentTo > 0) {
            const auto from = static_cast<std::size_t>(c.silentFrom * kRate);
            // The last packet before a gap may run past its start by a codec
            // frame (4,608 frames of FLAC); inside, nothing.
            // AAC's first frame after a hole rings up to a frame early.
            EXPECT_EQ(loudest(ours, from + 4608, hole - 2048), 0.0f);
            EXPECT_GT(loudest(ours, hole + 2048, hole + 4800), 0.1f);
        }
        if (!c.movie) continue;

        // The video copy keeps the sound where it was: decoded on its own
        // timeline, it lines up with the prepared recording.
        const fsys::path copy = at("copy-" + c.name);
        if (fsys::path(c.name).extension() == ".mkv") {
            EXPECT_NO_THROW(Matroska::replaceAudio(at(c.name), prepared->trackID(), prepared->pcm(), copy, 128000));
        } else {
            const fsys::path aac = at("cleaned-" + c.name + ".m4a");
            AudioMedia::convert(prepared->pcm(), aac, true, kRate);
            try {
                VideoRemux::exportVideo(*prepared, aac, copy);
                VideoRemux::verifyVideo(at(c.name), copy);
            } catch (const Failure& failure) {
                ADD_FAILURE() << "video copy: " << failure.description();
                continue;
            }
        }
        if (!fsys::exists(copy)) continue;
        const std::vector<float> copied = timedDecode(copy);
        const int copyLag = bestLag(copied, ours, after, 9600, 4800);
        // Before a gap (or, after a late start, a second on).
        const std::size_t early = c.silentFrom > 0 || c.silentTo == 0 ? 48000 : after + 48000;
        const int startLag = bestLag(copied, ours, early, 9600, 4800);
        std::printf("[ copy of %s ] %zu frames, lag %d after the hole, %d before\n", c.name.c_str(), copied.size(), copyLag,
                    startLag);
        // Within one frame: the Opus copy's coding turns the low tone's
        // phase by a fraction of a frame.
        EXPECT_LE(std::abs(copyLag), 1);
        EXPECT_LE(std::abs(startLag), 1);
        EXPECT_NEAR(static_cast<double>(copied.size()), static_cast<double>(ours.size()), 1100);
    }
}

}  // namespace
}  // namespace bc::testing

namespace bc::testing {
namespace {

// WebM and Matroska Opus written by FFmpeg from 8-24 kHz input state a
// CodecDelay at the input's rate (52 frames from 8 kHz) against the
// header's pre-skip of 312. Players discard the pre-skip and time the rest
// by CodecDelay: the audio starts 260 frames late, after silence, as the
// ffmpeg tool's timestamp-keeping decode has it, within the 1 ms ticks to
// which that tool rounds each time (it starts the audio at 6 ms, 288).
TEST_F(Timestamps, OpusDelaysAsPlayersReadThem) {
    ffmpeg({"-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*(150*t+25*t*t)):s=8000:d=3", "-c:a", "libopus", at("voice.webm").string()});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=3", "-f", "lavfi", "-i",
            "aevalsrc=0.5*sin(2*PI*(150*t+25*t*t)):s=8000:d=3", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "libopus",
            at("film.mkv").string()});
    for (const char* name : {"voice.webm", "film.mkv"}) {
        SCOPED_TRACE(name);
        const auto prepared = service.prepare(at(name), std::nullopt);
        const std::vector<float> ours = readAll(prepared->pcm())[0];
        const std::vector<float> reference = timedDecode(at(name));
        const int lag = bestLag(ours, reference, 48000, 9600, 480);
        std::printf("[ %s ] prepared %zu frames, ffmpeg %zu; lag %d, leading %.3g\n", name, ours.size(), reference.size(), lag,
                    loudest(ours, 0, 260));
        EXPECT_LE(std::abs(lag), 48);
        EXPECT_EQ(loudest(ours, 0, 260), 0.0f);
        EXPECT_GT(loudest(ours, 260, 260 + 960), 0.0f);
        EXPECT_EQ(loudest(reference, 0, 260), 0.0f);
        EXPECT_NEAR(static_cast<double>(ours.size()), static_cast<double>(reference.size()), 960);
    }
}

}  // namespace
}  // namespace bc::testing
