// The movie copy keeps the picture packets and the tracks' identity and
// passes its own check; the check refuses every kind of tampering.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "ExportFixtures.h"
#include "Processing/Audio/AudioMedia.h"
#include "Processing/Export/VideoRemux.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaService.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/mediaexport/IsoBmff.h"

namespace bc::testing {
namespace {

using media::isobmff::fourCC;
using media::isobmff::Movie;

// A row of the suite. The fixture is held as a function pointer, so a source is made or looked up
// only when its case runs. The name ends up in the test's name, and the "hevcHdr" name also
// switches on the HDR box checks below, so renaming that row would silently skip them.
struct VideoCase {
    const char* name;
    std::filesystem::path (*fixture)();
    // Zero-based position in description.audioTracks, not a track ID; the test looks up the ID
    // from it.
    int audioTrackIndex;  // which audio track of the source is replaced
    // Without the dot, which the test adds. It decides the container written: the ProRes test
    // below gets a refusal for .mp4 and a copy for .mov from the same recording.
    const char* extension;
    bool extended;
};

class VideoRemuxCase : public ::testing::TestWithParam<VideoCase> {};

// Runs describe, prepare, convert, exportVideo and verifyVideo in that order, then looks at the
// copy again by other means (packet digests, parsed boxes, ffprobe's text), so a check that let
// too much through would still be caught here.
TEST_P(VideoRemuxCase, KeepsPictureAndTracksAndPassesCheck) {
    const VideoCase& c = GetParam();
    // The flag is static, not part of the service, so it is assigned before the service is made
    // and holds for the description, the export and the check alike.
    MediaService::extendedPassthrough = c.extended;
    const auto source = c.fixture();
    MediaService service;
    const auto description = service.describe(source);
    // Fatal, because the next statement indexes the list with this number.
    ASSERT_GT(description.audioTracks.size(), static_cast<std::size_t>(c.audioTrackIndex));
    const std::int32_t trackID = description.audioTracks[static_cast<std::size_t>(c.audioTrackIndex)].id;
    const auto prepared = service.prepare(source, trackID);

    const auto work = fs::TemporaryFolder::create("remux-");
    const auto aac = work.path() / "cleaned.m4a";
    AudioMedia::convert(prepared->pcm(), aac, true, 48000);
    const auto output = work.path() / (std::string("out.") + c.extension);
    VideoRemux::exportVideo(*prepared, aac, output);
    EXPECT_NO_THROW(VideoRemux::verifyVideo(source, output));

    // Digests of the coded packets, not of decoded pictures: a re-encode that looked the same
    // would fail.
    EXPECT_EQ(videoPacketDigests(output), videoPacketDigests(source));
    const Movie before = media::isobmff::readMovie(source);
    const Movie after = media::isobmff::readMovie(output);
    // Edit and track durations are counted in this timescale, so a changed value would alter the
    // meaning of every copied number.
    EXPECT_EQ(after.timescale, before.timescale);
    // Fatal, since the loop reads both lists by the same index. Pairing by index also requires the
    // copy to keep the tracks in the source's order.
    ASSERT_EQ(after.tracks.size(), before.tracks.size());
    for (std::size_t i = 0; i < before.tracks.size(); ++i) {
        SCOPED_TRACE("track " + std::to_string(i));
        const auto& a = before.tracks[i];
        const auto& b = after.tracks[i];
        EXPECT_EQ(b.trackId, a.trackId);
        EXPECT_EQ(b.handler, a.handler);
        EXPECT_EQ(b.matrix, a.matrix);
        EXPECT_EQ(b.languageCode, a.languageCode);
        EXPECT_EQ(b.enabled(), a.enabled());
        // The replaced track is left out because its audio is coded anew and its format may
        // rightly differ from the source's. Tracks without sample entries are skipped since
        // front() on an empty vector is undefined.
        if (!a.sampleEntries.empty() && a.trackId != static_cast<std::uint32_t>(trackID)) {
            EXPECT_EQ(b.sampleEntries.front().type, a.sampleEntries.front().type);
        }
    }
    if (c.extended && std::string(c.name) == "hevcHdr") {
        // The HDR boxes reach the copy byte for byte.
        auto boxes = [](const Movie& m) {
            // Keyed by box type, so if an entry held two boxes of one type, only the last would be
            // compared.
            std::map<std::string, std::string> found;
            for (const auto& box : m.firstTrackOf(fourCC("vide"))->sampleEntries.front().children)
                found[media::isobmff::fourCCText(box.type)] = box.payload;
            return found;
        };
        const auto a = boxes(before), b = boxes(after);
        for (const char* type : {"mdcv", "clli", "colr"}) {
            ASSERT_TRUE(a.count(type)) << type;
            // The count test keeps at() from throwing on a box the copy lacks, so the loop goes on
            // to the remaining types.
            EXPECT_EQ(b.count(type) ? b.at(type) : "", a.at(type)) << type;
        }
        // The track loop only shows that source and copy carry the same tag; this pins which one
        // it is.
        EXPECT_EQ(after.firstTrackOf(fourCC("vide"))->sampleEntries.front().type, fourCC("hvc1"));
    }
    // Chapters, as ffprobe lists them, are the source's.
    auto chapters = [](const std::filesystem::path& movie) {
        std::string text;
        // EXPECT rather than ASSERT: a fatal gtest assertion returns without a value, which a
        // lambda returning a string cannot do.
        EXPECT_TRUE(runTool({"ffprobe", "-v", "error", "-show_chapters", "-of", "compact", movie.string()}, &text));
        return text;
    };
    EXPECT_EQ(chapters(output), chapters(source));
    // So are the movie's title and comment.
    auto tags = [](const std::filesystem::path& movie) {
        std::string text;
        EXPECT_TRUE(runTool({"ffprobe", "-v", "error", "-show_entries", "format_tags=title,comment", "-of", "compact", movie.string()},
                            &text));
        return text;
    };
    EXPECT_EQ(tags(output), tags(source));
    // The cleaned track plays exactly the prepared recording's frames.
    const auto* replaced = after.trackWithId(static_cast<std::uint32_t>(trackID));
    // Fatal, because the pointer is dereferenced from here on.
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->mediaTimescale, 48000u);
    // An edit's length is stored in whole movie ticks, so the duration can be off by up to one. At
    // a movie timescale of 1000 a tick is 1 ms, or 48 frames; the exact frame count is checked
    // separately below.
    EXPECT_NEAR(replaced->presentationDuration(after.timescale), static_cast<double>(prepared->frames()) / 48000.0,
                1.0 / after.timescale);
    // The last edit is the one that plays media; an empty edit for a late start would come before
    // it.
    ASSERT_FALSE(replaced->edits.empty());
    // Both terms count 48 kHz media ticks, so this is exact where the duration above is rounded.
    // For 48000 prepared frames after 1024 of priming, the sample durations must add up to 49024:
    // 47 packets of 1024 and a last one shortened to 896.
    EXPECT_EQ(static_cast<std::int64_t>(replaced->sttsDuration) - replaced->edits.back().mediaTime, prepared->frames());
    // Other audio tracks are copied packet for packet.
    for (std::size_t a = 0; a < description.audioTracks.size(); ++a)
        if (static_cast<int>(a) != c.audioTrackIndex) {
            // In FFmpeg's stream specifiers "a:1" is the second audio stream, counted from zero
            // among audio streams only, which is how audioTracks is indexed here.
            const std::string stream = "a:" + std::to_string(a);
            EXPECT_EQ(videoPacketDigests(output, stream), videoPacketDigests(source, stream));
        }
    // Tests that do not assign the flag themselves run with the value left here.
    MediaService::extendedPassthrough = false;
}

// The last argument names each case after its row, so names must be unique and use only letters,
// digits and underscores, as gtest demands. The rows marked true run with the extended
// pass-through.
INSTANTIATE_TEST_SUITE_P(Sources, VideoRemuxCase,
                         ::testing::Values(VideoCase{"h264mp4", h264Mp4, 0, "mp4", false},
                                           VideoCase{"phoneSecondTrack", rotatedPhoneMov, 1, "mov", false},
                                           VideoCase{"hevcHdr", hevcHdrMp4, 0, "mp4", true},
                                           VideoCase{"subtitled", subtitledMp4, 0, "mp4", false},
                                           VideoCase{"timecode", timecodeMov, 0, "mov", false},
                                           VideoCase{"chapters", chapteredMp4, 0, "mp4", false},
                                           VideoCase{"delayedVideo", delayedVideoMp4, 0, "mp4", false},
                                           VideoCase{"audioFirst", audioFirstMov, 0, "mov", false},
                                           VideoCase{"hev1", hev1Mp4, 0, "mp4", true},
                                           VideoCase{"dolbyVision", dolbyVisionMp4, 0, "mp4", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bc::testing

namespace bc::testing {
namespace {

TEST(VideoCopy, KeepsEnabledFlagsAndVolumes) {
    // Both audio tracks enabled, the second at half volume: FFmpeg alone
    // would enable only the first and write full volume.
    const auto work = fs::TemporaryFolder::create("flags-");
    const auto source = work.path() / "both.mov";
    // A copy, because restoreTrackHeaders rewrites the file in place and the fixture is used by
    // other tests too.
    std::filesystem::copy_file(rotatedPhoneMov(), source);
    Movie wanted = media::isobmff::readMovie(source);
    ASSERT_EQ(wanted.tracks.size(), 3u);
    // Bit 0 of a track header's flags means "enabled"; the other bits are left as they are.
    for (auto& track : wanted.tracks) track.flags |= 1;
    // Volume is 8.8 fixed point: 0x0100 is full, so 0x0080 is 128/256, one half.
    wanted.tracks[2].volume = 0x0080;
    media::isobmff::restoreTrackHeaders(source, wanted.tracks);
    const Movie before = media::isobmff::readMovie(source);
    // Read back from the file, to show that the patch took. Without this, an unpatched source and
    // its copy could agree below and prove nothing.
    ASSERT_TRUE(before.tracks[2].enabled());
    ASSERT_EQ(before.tracks[2].volume, 0x0080);

    MediaService service;
    // The half-volume track is the one being replaced, so its header values must survive although
    // its audio is new.
    const auto prepared = service.prepare(source, static_cast<std::int32_t>(before.tracks[2].trackId));
    AudioMedia::convert(prepared->pcm(), work.path() / "a.m4a", true, 48000);
    VideoRemux::exportVideo(*prepared, work.path() / "a.m4a", work.path() / "out.mov");
    VideoRemux::verifyVideo(source, work.path() / "out.mov");
    const Movie after = media::isobmff::readMovie(work.path() / "out.mov");
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(after.tracks[i].enabled(), before.tracks[i].enabled()) << i;
        EXPECT_EQ(after.tracks[i].volume, before.tracks[i].volume) << i;
    }
}

TEST(VideoCopy, RefusesAContainerThatCannotHoldTheTracks) {
    const auto work = fs::TemporaryFolder::create("prores-");
    const auto source = work.path() / "prores.mov";
    requireTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=25:duration=0.4", "-f", "lavfi",
                 "-i", "sine=d=0.4:sample_rate=48000", "-c:v", "prores_ks", "-c:a", "aac", source.string()});
    MediaService service;
    const auto prepared = service.prepare(source, std::nullopt);
    AudioMedia::convert(prepared->pcm(), work.path() / "a.m4a", true, 48000);
    // A try block instead of EXPECT_THROW, since both the failure's kind and its wording are
    // checked. ADD_FAILURE is reached only if the export throws nothing.
    try {
        VideoRemux::exportVideo(*prepared, work.path() / "a.m4a", work.path() / "out.mp4");
        ADD_FAILURE() << "expected unsupported";
    } catch (const MediaFailure& failure) {
        EXPECT_EQ(failure.kind(), MediaFailure::Kind::unsupported);
        EXPECT_EQ(failure.description(),
                  "These tracks cannot be copied into this container. Choose Audio Only or keep the original video extension.");
    }
    // A refusal must leave no partial file at the destination.
    EXPECT_FALSE(std::filesystem::exists(work.path() / "out.mp4"));
    // The same movie as QuickTime is fine.
    VideoRemux::exportVideo(*prepared, work.path() / "a.m4a", work.path() / "out.mov");
    // Recording and cleaned audio are the same as in the refused export; only the destination's
    // extension changed.
    EXPECT_NO_THROW(VideoRemux::verifyVideo(source, work.path() / "out.mov"));
}

// FFmpeg 5.1 drops sample-entry boxes it does not know; the copy gets the
// source's description back, so the widened check passes.
TEST(VideoCopy, KeepsSampleEntryBoxesFfmpegDoesNotKnow) {
    const auto source = hevcUnknownBoxesMp4();
    MediaService service;
    const auto prepared = service.prepare(source, std::nullopt);
    const auto work = fs::TemporaryFolder::create("unknown-");
    AudioMedia::convert(prepared->pcm(), work.path() / "a.m4a", true, 48000);
    VideoRemux::exportVideo(*prepared, work.path() / "a.m4a", work.path() / "out.mp4");
    // Switched on only after the export, so the wider comparison is applied to a copy made without
    // this test asking for extended pass-through.
    MediaService::extendedPassthrough = true;
    EXPECT_NO_THROW(VideoRemux::verifyVideo(source, work.path() / "out.mp4"));
    MediaService::extendedPassthrough = false;
    // Taken by value: the Movie returned by readMovie is a temporary, and a reference into it
    // would dangle after this statement.
    const auto entry = media::isobmff::readMovie(work.path() / "out.mp4").firstTrackOf(fourCC("vide"))->sampleEntries.front();
    const auto original = media::isobmff::readMovie(source).firstTrackOf(fourCC("vide"))->sampleEntries.front();
    // Compares the whole list, so a missing, added, reordered or altered box fails.
    EXPECT_EQ(entry.children, original.children);
    EXPECT_EQ(videoPacketDigests(work.path() / "out.mp4"), videoPacketDigests(source));
    // The copy still plays: ffmpeg decodes every picture of it.
    EXPECT_TRUE(runTool({"ffmpeg", "-nostdin", "-v", "error", "-xerror", "-i", (work.path() / "out.mp4").string(), "-f", "null", "-"}));
}

TEST(VideoCopy, CancelledWhileCopying) {
    MediaService service;
    const auto prepared = service.prepare(rotatedPhoneMov(), std::nullopt);
    const auto work = fs::TemporaryFolder::create("cancel-");
    AudioMedia::convert(prepared->pcm(), work.path() / "a.m4a", true, 48000);
    int checks = 0;
    EXPECT_THROW(VideoRemux::exportVideo(*prepared, work.path() / "a.m4a", work.path() / "out.mov",
                                         [&] {
                                             // The first call passes and the second throws, so the
                                             // cancellation arrives with the export under way.
                                             // This relies on exportVideo asking at least twice,
                                             // and on the error coming out as a CancellationError
                                             // rather than wrapped in another failure.
                                             if (++checks == 2) throw CancellationError();
                                         }),
                 CancellationError);
}

// The check's tolerances and refusals, on a written movie changed one way at a time.
TEST(VideoCheck, RefusesEveryTampering) {
    // One real export supplies the written movie. The tampering is then done on parsed copies in
    // memory and judged by moviesMatch, with no file rewritten.
    MediaService service;
    const auto source = h264Mp4();
    const auto prepared = service.prepare(source, std::nullopt);
    const auto work = fs::TemporaryFolder::create("check-");
    AudioMedia::convert(prepared->pcm(), work.path() / "a.m4a", true, 48000);
    VideoRemux::exportVideo(*prepared, work.path() / "a.m4a", work.path() / "out.mp4");
    const Movie before = media::isobmff::readMovie(source);
    const Movie written = media::isobmff::readMovie(work.path() / "out.mp4");
    // The baseline: if the untouched pair did not match, every refusal below would be meaningless.
    ASSERT_TRUE(VideoRemux::moviesMatch(before, written, false));

    // The return type is spelled out because plain auto would return a copy of the track, and the
    // changes would be lost.
    auto video = [](Movie& m) -> media::isobmff::Track& {
        for (auto& t : m.tracks)
            if (t.handler == fourCC("vide")) return t;
        throw std::logic_error("no video");
    };
    // Turns seconds into movie ticks: 1.0 at a timescale of 1000 adds 1000.
    auto lengthen = [](Movie& m, double seconds) { m.duration += static_cast<std::uint64_t>(std::llround(seconds * m.timescale)); };
    struct Tamper {
        const char* name;
        std::function<void(Movie&)> change;
        bool passes;
    };
    // Each row makes one change, and `passes` is the verdict expected of the narrow check. The two
    // tiny duration rows bracket the tolerance: 2 ticks of 1/100000 s pass and 3 do not.
    const Tamper table[] = {
        {"untouched", [](Movie&) {}, true},
        {"tag hev1", [&](Movie& m) { video(m).sampleEntries.front().type = fourCC("hev1"); }, false},
        {"tag avc3", [&](Movie& m) { video(m).sampleEntries.front().type = fourCC("avc3"); }, false},
        {"video starts 1 ms later",
         [&](Movie& m) {
             auto& t = video(m);
             // A media time of -1 makes an empty edit, which shows nothing for its length, and
             // 0x10000 is a rate of 1.0 in 16.16 fixed point. The length is a whole number of
             // movie ticks for 1 ms, so the movie's timescale must be at least 1000.
             t.hasEditList = true;
             t.edits.insert(t.edits.begin(), media::isobmff::EditEntry{static_cast<std::int64_t>(m.timescale / 1000), -1, 0x10000});
         },
         false},
        {"duration 2e-5 s longer", [&](Movie& m) { m.timescale = 100000, m.duration = before.duration * 100 + 2; }, true},
        {"duration 3e-5 s longer", [&](Movie& m) { m.timescale = 100000, m.duration = before.duration * 100 + 3; }, false},
        {"duration 1 s longer", [&](Movie& m) { lengthen(m, 1.0); }, false},
        {"transform dropped", [&](Movie& m) { video(m).matrix[0] = 0, video(m).matrix[1] = 0x10000; }, false},
        {"colour added",
         [&](Movie& m) { video(m).sampleEntries.front().children.push_back({fourCC("colr"), std::string("nclx\0\x09\0\x10\0\x09\0", 11)}); },
         false},
        {"no video", [&](Movie& m) { video(m).handler = fourCC("soun"); }, false},
        {"track missing", [&](Movie& m) { m.tracks.pop_back(); }, false},
    };
    for (const auto& tamper : table) {
        SCOPED_TRACE(tamper.name);
        Movie changed = written;
        // A source in the same units, so only the change differs.
        Movie base = before;
        // A prefix test on the row's name. Renaming either row would leave the base in its old
        // units.
        if (std::string(tamper.name).rfind("duration 2e-5", 0) == 0 || std::string(tamper.name).rfind("duration 3e-5", 0) == 0) {
            // The factor of 100 fits a movie timescale of 1000, where a tick of 1 ms is too coarse
            // for these rows. Edit lengths are in movie ticks as well, so they are scaled in both
            // movies; otherwise the edits would differ along with the duration.
            base.timescale = 100000;
            base.duration = before.duration * 100;
            for (auto* m : {&base, &changed})
                for (auto& t : m->tracks)
                    for (auto& e : t.edits) e.segmentDuration *= 100;
        }
        // Applied after the scaling, as these rows set the changed movie's own timescale and
        // duration.
        tamper.change(changed);
        EXPECT_EQ(VideoRemux::moviesMatch(base, changed, false), tamper.passes);
    }
    // With the widened pass-through the HDR boxes count; "btrt" never does.
    Movie hdr = written;
    // The boxes pile up on one movie: "btrt" is added first and accepted, so the refusal after the
    // next addition can only come from "clli".
    video(hdr).sampleEntries.front().children.push_back({fourCC("btrt"), std::string(12, '\1')});
    EXPECT_TRUE(VideoRemux::moviesMatch(before, hdr, true));
    video(hdr).sampleEntries.front().children.push_back({fourCC("clli"), std::string("\x03\xe8\x01\x90", 4)});
    EXPECT_FALSE(VideoRemux::moviesMatch(before, hdr, true));
    // The same movie passes the narrow check, which ignores "clli" but, as the table shows, not an
    // added "colr".
    EXPECT_TRUE(VideoRemux::moviesMatch(before, hdr, false));
}

}  // namespace
}  // namespace bc::testing

namespace bc::testing {
namespace {

// The copy's cleaned track against the cleaned file it was copied from:
// media time 0 must play at the same moment of the two timelines.
TEST(VideoCheck, CleanedAudioPlaysWhereItWasRendered) {
    // Built by hand instead of exported, so that each timing is exact. Movie ticks are 1 ms and
    // media ticks 1/48000 s, which makes 48 media ticks to a movie tick.
    media::isobmff::Movie cleaned;
    cleaned.timescale = 1000;
    media::isobmff::Track rendered;
    rendered.trackId = 1;
    rendered.handler = fourCC("soun");
    rendered.mediaTimescale = 48000;
    rendered.sampleCount = 300;
    rendered.hasEditList = true;
    // Length in movie ticks, then start in media ticks: 6 s played from tick 1024, which puts
    // media time 0 at 1024 ticks before the movie's start.
    rendered.edits = {{6000, 1024, 0x10000}};  // the encoder's priming skipped
    cleaned.tracks = {rendered};
    struct Case {
        const char* what;
        std::vector<media::isobmff::EditEntry> edits;
        std::uint64_t samples;
        bool inPlace;
    };
    // What counts is the empty edit's length less the media time, against the rendered -1024. In
    // the second row 21 ms is 1008 ticks, and 1008 - 2032 = -1024, the same place. A 200 ms empty
    // edit gives 9600 - 1024 = 8576, and a start at 1120 is 96 ticks, or 2 ms, off. The last row
    // keeps the timing and fails on its packet count alone.
    const Case cases[] = {
        {"as rendered", {{6000, 1024, 0x10000}}, 300, true},
        // 21 ms of nothing, then its media from 21 ms on: the same clock.
        {"an empty edit and a later media time", {{21, -1, 0x10000}, {6000, 2032, 0x10000}}, 300, true},
        {"moved by an empty edit", {{200, -1, 0x10000}, {6000, 1024, 0x10000}}, 300, false},
        {"started 2 ms into its media", {{6000, 1120, 0x10000}}, 300, false},
        {"a packet short", {{6000, 1024, 0x10000}}, 299, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        media::isobmff::Movie copy;
        copy.timescale = 1000;
        // Starts as the rendered track, so only the row's edits and packet count differ. Its ID
        // becomes 2 while the cleaned file's stays 1, so the track must be found by the ID passed
        // in, not by equal IDs.
        media::isobmff::Track written = rendered;
        written.trackId = 2;
        written.edits = c.edits;
        written.sampleCount = c.samples;
        media::isobmff::Track picture;
        picture.trackId = 1;
        picture.handler = fourCC("vide");
        copy.tracks = {picture, written};
        EXPECT_EQ(VideoRemux::cleanedAudioInPlace(cleaned, copy, 2), c.inPlace);
        EXPECT_FALSE(VideoRemux::cleanedAudioInPlace(cleaned, copy, 1));  // not the audio track
    }
}

}  // namespace
}  // namespace bc::testing
