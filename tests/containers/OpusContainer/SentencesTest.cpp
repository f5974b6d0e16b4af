// Every sentence the Ogg and WebM Opus reader shows the user, written out as
// the user reads it (plain ASCII apostrophes, "this computer"), not taken
// from the code's string table. Files that reach a sentence cheaply are
// read through OpusFile::parse; the rest come from the failure's factory
// with the detail its caller passes.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "containers/OpusContainer/EBML.h"
#include "containers/OpusContainer/OggPage.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "containers/OpusContainer/WebMElements.h"
#include "fuzz/FuzzSeeds.h"

namespace bc {
namespace {

namespace W = EBMLWriter;
namespace E = WebMElements;

std::string parseSentence(const Bytes& bytes) {
    try {
        OpusFile::parse(bytes);
    } catch (const OpusFileFailure& failure) {
        return failure.description();
    }
    return "(read)";
}

// An Ogg file whose one stream starts with `first`.
Bytes oggStartingWith(const Bytes& first) {
    OggWriter writer(77);
    const ByteView packets[] = {first};
    writer.writePage(packets, 0, true, true);
    return writer.take();
}

// A WebM file with one track of `codec` and `type` (1 video, 2 audio).
Bytes webmWithTrack(std::string_view codec, int type) {
    Bytes entry;
    W::appendElement(entry, E::trackNumber, W::unsignedBytes(1));
    W::appendElement(entry, E::trackType, W::unsignedBytes(static_cast<std::uint64_t>(type)));
    W::appendElement(entry, E::codecID, byteView(codec));
    Bytes file;
    W::appendElement(file, E::ebml, W::element(E::docType, byteView("webm")));
    W::appendElement(file, E::segment, W::element(E::tracks, W::element(E::trackEntry, entry)));
    return file;
}

TEST(OpusSentences, AsTheUserReadsThem) {
    std::map<std::string, Bytes> seeds;
    for (auto& [name, bytes] : fuzz::seedFiles()) seeds[name] = bytes;
    Bytes vorbis = {0x01, 'v', 'o', 'r', 'b', 'i', 's'};
    vorbis.resize(30, 0);
    const Bytes threeChannels = OpusHead{3, 312, 48000, 0, 0}.bytes();
    const auto damaged = [](std::string_view detail) { return OpusFileFailure::damaged(std::string(detail)).description(); };

    struct Row {
        const char* what;
        std::function<std::string()> sentence;
        std::string_view expected;
    };
    const Row rows[] = {
        {"too short", [] { return parseSentence(Bytes{1, 2, 3}); }, "This file is damaged or incomplete (empty file)."},
        {"neither container", [] { return parseSentence(Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}); },
         "This file is damaged or incomplete (not an Ogg or WebM file)."},
        {"three channels", [&] { return parseSentence(oggStartingWith(threeChannels)); },
         "This Opus file has 3 channels. Brindlecove opens mono and stereo recordings."},
        {"family 1 with its channels swapped", [&] { return parseSentence(seeds.at("ogg-family1-swapped")); },
         "This Opus file stores its channels in a layout Brindlecove can't open (only standard mono and stereo). Convert it "
         "to WAV or M4A first."},
        {"links of 2 and 1 channels", [&] { return parseSentence(seeds.at("ogg-chained-mixed")); },
         "This Opus file joins recordings with 2 and 1 channels. Brindlecove opens recordings whose parts all have the same "
         "channels; convert it to WAV or M4A first."},
        {"Ogg Vorbis", [&] { return parseSentence(oggStartingWith(vorbis)); },
         "This file contains Ogg Vorbis audio, which Brindlecove can't open. Convert it to Opus, WAV or M4A first."},
        {"WebM with AAC", [] { return parseSentence(webmWithTrack("A_AAC", 2)); },
         "This file contains AAC audio, which Brindlecove can't open. Convert it to Opus, WAV or M4A first."},
        {"WebM with picture only", [] { return parseSentence(webmWithTrack("V_VP9", 1)); }, "This file has no audio track."},
        {"codec refused", [] { return OpusFileFailure::codecUnavailable().description(); },
         "This computer couldn't start its Opus codec."},
        {"codec timing", [&] { return damaged("this computer's Opus codec timing self-test failed"); },
         "This file is damaged or incomplete (this computer's Opus codec timing self-test failed)."},
        {"decoder error", [&] { return damaged("the Opus audio could not be decoded (-4)"); },
         "This file is damaged or incomplete (the Opus audio could not be decoded (-4))."},
        {"encoder error", [&] { return damaged("Opus encoding failed (-3)"); },
         "This file is damaged or incomplete (Opus encoding failed (-3))."},
    };
    for (const Row& row : rows) EXPECT_EQ(row.sentence(), row.expected) << row.what;

    // The damaged block that hides the rest of a live file is named by its
    // place in the file.
    const std::string block = parseSentence(seeds.at("webm-live-damaged-block"));
    EXPECT_TRUE(std::regex_match(block, std::regex(R"(This file is damaged or incomplete \(a damaged block at byte [0-9]+\)\.)")))
        << block;
}

}  // namespace
}  // namespace bc
