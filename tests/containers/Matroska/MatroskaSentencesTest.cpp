// Every sentence the Matroska reader shows the user, written out as the user
// reads it, not taken from the code's string table: files that reach a
// sentence cheaply are read or extracted for real, the output checks' come
// from the failure's factory with the detail the check passes.

#include <gtest/gtest.h>

#include <functional>

#include "MatroskaTestSupport.h"
#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaExtraction.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

using namespace mkvtest;

// Runs the work and returns the failure's own text. Only MatroskaFailure is caught, so an
// exception of another type leaves the function and fails the test instead of passing for a
// sentence. Work that ends without a failure gives "(accepted)", which lets a row state that a
// file must be readable.
template <class F>
std::string sentenceOf(F&& work) {
    try {
        work();
    } catch (const MatroskaFailure& failure) {
        return failure.description();
    }
    return "(accepted)";
}

TEST(MatroskaSentences, AsTheUserReadsThem) {
    const auto folder = fs::TemporaryFolder::create("matroska-test-");
    // Track 1, no offset from the Cluster's time, and no lacing bits in the flags, so the three
    // bytes are one frame.
    const Bytes block = simpleBlock(1, 0, 0x80, bytesOf({1, 2, 3}));
    // Builds a file whose single track is number 1 of type 2, audio. The rows vary the codec, the
    // extra track elements and the Clusters. With durationTicks left at 0, info() writes no
    // Duration element, so these files state no length.
    const auto audio = [](std::string_view codec, const Bytes& extra, const Bytes& clusters, double durationTicks = 0) {
        return file(concat({info(1'000'000, durationTicks), el(0x1654AE6B, trackEntry(1, 2, codec, extra)), clusters}));
    };
    // The track number defaults to the one that audio() writes; asking for 9 gives a readable file
    // without a matching track.
    const auto extract = [&](const Bytes& bytes, std::int64_t track = 1) {
        return sentenceOf([&] { Matroska::extractAudioTrack(bytes, track, folder.path(), neverCancelled); });
    };
    // A block whose size field was overwritten inside a whole Cluster.
    Bytes broken = cluster(0, concat({block, bytesOf({0xA3, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), block}));
    // 0xA3 starts a SimpleBlock, 0x01 announces a size field of eight bytes, and the seven bytes
    // after it give 2^48 - 1, far past the Cluster's end. This is not the all-ones pattern that
    // EBML reads as an unknown size. The Cluster's own size still fits, because cluster() computes
    // it around these bytes.
    Bytes brokenOnly = cluster(0, bytesOf({0xA3, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    // An empty encryption element inside a content encoding is enough to declare the track
    // encrypted; the block's bytes stay as they are.
    const Bytes encrypted = el(0x6D80, el(0x6240, el(0x5035, {})));
    // Builds the failure directly, without running an export. These rows hold the wording for a
    // given detail, not the condition under which a check fails.
    const auto check = [](const char* detail) { return MatroskaFailure::outputCheckFailed(detail).description(); };

    // The work is stored as a function and runs only when the loop calls it. The lambdas capture
    // the test's locals by reference, so a row must not outlive this scope.
    struct Row {
        const char* what;
        std::function<std::string()> sentence;
        std::string_view expected;
    };
    // Expected texts are compared byte for byte, typographic apostrophes included, so a straight
    // apostrophe counts as a mismatch.
    const Row rows[] = {
        {"missing file", [&] { return sentenceOf([&] { Matroska::info(folder.path() / "gone.mkv"); }); },
         "This file is damaged or incomplete (unreadable)."},
        {"not Matroska", [] { return sentenceOf([] { Matroska::probe(bytesOf({'R', 'I', 'F', 'F'})); }); },
         "This file is damaged or incomplete (not a Matroska file)."},
        {"no track list", [] { return sentenceOf([] { Matroska::probe(file(info())); }); },
         "This file is damaged or incomplete (no track list)."},
        // A block whose size was overwritten costs that block only; with
        // no other block there is nothing left to play.
        {"overwritten block size", [&] { return extract(audio("A_AC3", {}, broken)); }, "(accepted)"},
        {"its only block's size overwritten", [&] { return extract(audio("A_AC3", {}, brokenOnly)); },
         "This file is damaged or incomplete (the audio track has no packets)."},
        {"no packets", [&] { return extract(audio("A_AC3", {}, {})); },
         "This file is damaged or incomplete (the audio track has no packets)."},
        {"FLAC without its header", [&] { return extract(audio("A_FLAC", {}, cluster(0, block))); },
         "This file is damaged or incomplete (missing FLAC header)."},
        {"12-bit PCM", [&] { return extract(audio("A_PCM/INT/LIT", audioSettings(48000, 2, 12), cluster(0, block))); },
         "This file is damaged or incomplete (unusual PCM audio)."},
        {"encrypted", [&] { return extract(audio("A_AC3", encrypted, cluster(0, block))); },
         "This file’s audio is compressed or encrypted audio, which Brindlecove can’t open yet. Convert its audio to AAC, Opus "
         "or FLAC first."},
        {"no such track", [&] { return extract(audio("A_AC3", {}, cluster(0, block)), 9); }, "This file has no audio track."},
        {"seek index", [&] { return check("seek index too large"); },
         "The exported video didn’t pass its checks (seek index too large). No finished file was saved. Try Audio Only."},
        {"track missing", [&] { return check("cleaned audio track missing"); },
         "The exported video didn’t pass its checks (cleaned audio track missing). No finished file was saved. Try Audio "
         "Only."},
        {"other tracks", [&] { return check("other tracks changed"); },
         "The exported video didn’t pass its checks (other tracks changed). No finished file was saved. Try Audio Only."},
        {"packets missing", [&] { return check("audio packets missing"); },
         "The exported video didn’t pass its checks (audio packets missing). No finished file was saved. Try Audio Only."},
        {"wrong length", [&] { return check("cleaned audio has the wrong length"); },
         "The exported video didn’t pass its checks (cleaned audio has the wrong length). No finished file was saved. Try "
         "Audio Only."},
        {"length not stated", [&] { return check("length not stated"); },
         "The exported video didn’t pass its checks (length not stated). No finished file was saved. Try Audio Only."},
        {"seek index wrong", [&] { return check("seek index wrong"); },
         "The exported video didn’t pass its checks (seek index wrong). No finished file was saved. Try Audio Only."},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong sentence under
    // its row's label.
    for (const Row& row : rows) EXPECT_EQ(row.sentence(), row.expected) << row.what;
}

}  // namespace
}  // namespace bc
