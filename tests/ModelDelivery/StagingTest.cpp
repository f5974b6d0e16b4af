// The staging folder and its resume record: what a run starts from, what is
// counted as saved, and how a damaged file is started over.

#include "ModelDelivery/Downloader/StagingFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "DownloadTestSupport.h"
#include "ModelDelivery/Downloader/ReleaseTable.h"
#include "ModelDelivery/Downloader/ResumeRecord.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using test::entryFor;
using test::readAll;
using test::writeText;

// Checks how an interrupted download is taken up again, using small files cut into five-byte
// segments. A Fixture holds a scratch folder, two files' contents and their table; a test puts
// part files or a progress.json in place, then builds a StagingFolder and calls prepare, which
// settles what is kept and which segments are pending. From there segments are written, marked
// done and verified, and the tests compare the record in memory, the record on disk and the files.
// The remaining tests cover the record's encoding, the release identifier, the rules for table
// paths, and the order of writes, flushes and moves.
constexpr std::int64_t kSegment = 5;

// The members build on one another in declaration order: staging needs scratch, and files needs
// both contents, so they can't be reordered freely. The table has five segments in all, two for
// small and three for odd, which is the count a full download starts with.
struct Fixture {
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("StagingTest-");
    fsys::path staging = scratch.path() / "v3-download";
    std::string small = test::bytesOf(10, 1);  // two segments
    std::string odd = test::bytesOf(12, 2);    // 0-4, 5-9, 10-11
    std::vector<DownloadFile> files{entryFor("a/small.bin", small), entryFor("odd.bin", odd)};

    void writeRecord(const ResumeRecord& record) const { writeText(staging / "progress.json", record.encoded()); }
    // An unreadable or missing record comes back as an empty one, so a comparison fails with a
    // plain mismatch.
    ResumeRecord recordOnDisk() const { return ResumeRecord::read(staging / "progress.json").value_or(ResumeRecord{}); }
};

TEST(Staging, PrepareStartsFromWhatIsUsable) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> setUp;
        std::function<void(Fixture&, const StagingFolder&)> check;
    };
    // Expected whenever the record can't be used: the folder is cleared, shown by the stray file
    // being gone, and all 2 + 3 segments are pending. The odd.bin key must still exist with an
    // empty list, as at() throws on a missing key.
    const auto freshStart = [](Fixture& f, const StagingFolder& staging) {
        EXPECT_FALSE(fsys::exists(f.staging / "stray.txt"));
        EXPECT_TRUE(staging.record().done.at("odd.bin").empty());
        EXPECT_EQ(staging.pendingSegments().size(), 5u);
    };
    const Case cases[] = {
        {"part files but no record",
         [](Fixture& f) {
             // The part holds the complete, correct bytes, yet without a record nothing tells
             // which segments were finished, so it counts for nothing.
             writeText(f.staging / "odd.bin.part", f.odd);
             writeText(f.staging / "stray.txt", "x");
         },
         freshStart},
        {"record without the verified key",
         [](Fixture& f) {
             writeText(f.staging / "stray.txt", "x");
             writeText(f.staging / "progress.json",
                       R"({"release":")" + releaseId(f.files) + R"(","done":{"odd.bin":[0]}})");
         },
         freshStart},
        {"record of another release",
         [](Fixture& f) {
             writeText(f.staging / "stray.txt", "x");
             std::string other = releaseId(f.files);
             // Changes one character of the identifier and keeps its length, so the record is well
             // formed and fails on the comparison alone.
             other[10] = other[10] == '0' ? '1' : '0';
             f.writeRecord({other, {{"odd.bin", {0}}}, {}});
         },
         freshStart},
        {"indices of the wrong type",
         [](Fixture& f) {
             writeText(f.staging / "stray.txt", "x");
             writeText(f.staging / "progress.json", R"({"release":")" + releaseId(f.files) +
                                                        R"(","done":{"odd.bin":[0.5]},"verified":[]})");
         },
         freshStart},
        {"reordered table keeps the record",
         [](Fixture& f) {
             // The release identifier doesn't depend on table order, so swapping the files
             // afterwards leaves the record valid. Pending are the two segments of small and
             // segment 1 of odd, hence 3; the order {2, 0} is kept as recorded.
             f.writeRecord({releaseId(f.files), {{"odd.bin", {2, 0}}}, {}});
             writeText(f.staging / "odd.bin.part", f.odd);
             std::swap(f.files[0], f.files[1]);
         },
         [](Fixture& f, const StagingFolder& staging) {
             EXPECT_EQ(staging.record().done.at("odd.bin"), (std::vector<std::int64_t>{2, 0}));
             EXPECT_EQ(readAll(f.staging / "odd.bin.part"), f.odd);
             EXPECT_EQ(staging.pendingSegments().size(), 3u);
         }},
        {"verified file gone is fetched again, the other stays",
         [](Fixture& f) {
             // Both files are recorded as verified but only odd.bin is on disk. The missing one
             // loses its entry and gets a part of its full 10 bytes with two pending segments,
             // while the finished file is left untouched.
             f.writeRecord({releaseId(f.files), {}, {"a/small.bin", "odd.bin"}});
             writeText(f.staging / "odd.bin", f.odd);
         },
         [](Fixture& f, const StagingFolder& staging) {
             EXPECT_EQ(staging.record().verified, std::vector<std::string>{"odd.bin"});
             EXPECT_EQ(fsys::file_size(f.staging / "a/small.bin.part"), 10u);
             EXPECT_EQ(staging.pendingSegments().size(), 2u);
             EXPECT_EQ(readAll(f.staging / "odd.bin"), f.odd);
         }},
        {"part longer than its file is cut, its record trusted",
         [](Fixture& f) {
             f.writeRecord({releaseId(f.files), {{"odd.bin", {0, 1, 2}}}, {}});
             // The part is 12 + 8 = 20 bytes and is cut back to 12. The segments lie within the
             // first 12 bytes, so all three stay done.
             writeText(f.staging / "odd.bin.part", f.odd + "trailing");
         },
         [](Fixture& f, const StagingFolder& staging) {
             EXPECT_EQ(readAll(f.staging / "odd.bin.part"), f.odd);
             EXPECT_EQ(staging.record().done.at("odd.bin").size(), 3u);
         }},
        {"part shorter than its record keeps only the segments it holds",
         [](Fixture& f) {
             f.writeRecord({releaseId(f.files), {{"odd.bin", {0, 1, 2}}}, {}});
             // Seven bytes hold segment 0 (bytes 0 to 4) in full, but segment 1 needs byte 9 and
             // segment 2 byte 11. Those two are dropped before the part is extended to 12 bytes;
             // afterwards its size could no longer show that they are missing. The shortened list
             // must reach the disk as well, or the next run would believe the old one.
             writeText(f.staging / "odd.bin.part", f.odd.substr(0, 7));
         },
         [](Fixture& f, const StagingFolder& staging) {
             EXPECT_EQ(fsys::file_size(f.staging / "odd.bin.part"), 12u);
             EXPECT_EQ(staging.record().done.at("odd.bin"), std::vector<std::int64_t>{0});
             EXPECT_EQ(f.recordOnDisk().done.at("odd.bin"), std::vector<std::int64_t>{0});
         }},
        {"zero-byte file gets an empty part and no segments",
         [](Fixture& f) { f.files.push_back(entryFor("empty.bin", "")); },
         [](Fixture& f, const StagingFolder& staging) {
             EXPECT_EQ(fsys::file_size(f.staging / "empty.bin.part"), 0u);
             EXPECT_EQ(staging.pendingSegments().size(), 5u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // setUp has to run before the StagingFolder is built, since it may change the table as
        // well as the files on disk.
        c.setUp(f);
        StagingFolder staging(f.files, f.staging, kSegment);
        staging.prepare();
        c.check(f, staging);
        // Holds for every row: after prepare, the record on disk belongs to the current table,
        // whatever was there before.
        EXPECT_EQ(f.recordOnDisk().release, releaseId(f.files));
    }
}

TEST(Staging, ReleaseIdentifierAndSegmentPlan) {
    const std::vector<DownloadFile> table{{"encoder.mlpackage/weight.bin", 12, std::string(64, 'a')},
                                          {"decoder.mlpackage/model.mil", 10, std::string(64, 'b')}};
    // A fixed value, so that a change in how the identifier is computed shows up here. Records
    // already on disk carry the old identifier and would be discarded as another release.
    EXPECT_EQ(releaseId(table), "05431b5f81a719439480da443b0c1584f4432a511b05073be3bdb1ea7d50526d");
    EXPECT_EQ(releaseId({table[1], table[0]}), releaseId(table));

    Fixture f;
    StagingFolder staging(f.files, f.staging, kSegment);
    staging.prepare();
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const Segment& s : staging.pendingSegments()) ranges.emplace_back(s.first, s.last);
    // Both ends of a range are inclusive, and files follow in table order. The 12-byte file ends
    // in a short segment, 10 to 11, not 10 to 14.
    EXPECT_EQ(ranges, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4}, {5, 9}, {0, 4}, {5, 9}, {10, 11}}));
}

TEST(Staging, SavedBytesCountsVerifiedFilesAndRecordedSegments) {
    Fixture f;
    // Segments 7 and -1 don't exist in a three-segment file and add nothing. The sum is 10 for the
    // verified file, 5 for segment 0 and 2 for the short segment 2, so 17. No part or finished
    // file is written here, so the count comes from the record.
    f.writeRecord({releaseId(f.files), {{"odd.bin", {0, 2, 7, -1}}}, {"a/small.bin"}});
    EXPECT_EQ(savedBytes(f.files, f.staging, kSegment), 10 + 5 + 2);

    // Damaged, oversized and foreign records count nothing.
    for (const std::string& text : {std::string("{\"release\":"), std::string(ResumeRecord::kMaxBytes + 1, ' '),
                                    std::string(R"({"release":"x","done":{},"verified":[]})")}) {
        writeText(f.staging / "progress.json", text);
        EXPECT_EQ(savedBytes(f.files, f.staging, kSegment), 0);
    }
    EXPECT_EQ(savedBytes(f.files, f.scratch.path() / "missing", kSegment), 0);
}

TEST(Staging, RecordRoundTripsInKeyOrderWithoutRepeats) {
    // The input has its keys out of order, an unknown key and repeats. Decoding ignores the
    // unknown key and keeps the first of equal entries without sorting, so [3,1,3] becomes [3,1];
    // encoding then writes release, done, verified in that order.
    const auto record = ResumeRecord::decode(
        R"({"verified":["b","b"],"extra":1,"done":{"a":[3,1,3]},"release":"r"})");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->done.at("a"), (std::vector<std::int64_t>{3, 1}));
    EXPECT_EQ(record->verified, std::vector<std::string>{"b"});
    EXPECT_EQ(record->encoded(), R"({"release":"r","done":{"a":[3,1]},"verified":["b"]})");
    for (const char* bad : {"[]", R"({"release":1,"done":{},"verified":[]})",
                            R"({"release":"r","done":{"a":"0"},"verified":[]})",
                            R"({"release":"r","done":{},"verified":[1]})", "", "null"}) {
        EXPECT_FALSE(ResumeRecord::decode(bad)) << bad;
    }
}

TEST(Staging, ThirdMismatchIsCorruptedAndLeavesTheFileForTheNextRun) {
    Fixture f;
    f.files[1].sha256 = crypto::sha256Hex(f.odd);
    // The bytes written below are the right ones; the expected digest differs in letter case
    // alone. That is enough for a mismatch, so the digest is compared exactly and the test needs
    // no damaged data.
    for (char& c : f.files[1].sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    StagingFolder staging(f.files, f.staging, kSegment);
    staging.prepare();
    // Writes the three segments of odd.bin, each marked done after its write. It has to run again
    // before each verify, because a mismatch clears the file's done list.
    const auto fill = [&] {
        for (std::int64_t i = 0; i < 3; ++i) {
            const Segment s = staging.segment(1, i);
            staging.write(s, s.first, std::string_view(f.odd).substr(static_cast<std::size_t>(s.first),
                                                                     static_cast<std::size_t>(s.length())));
            staging.markDone(s);
        }
    };
    for (int attempt = 1; attempt <= 2; ++attempt) {
        fill();
        staging.verify(1, {});
        // The first two mismatches don't throw. They put the file's three segments back among the
        // pending ones, beside the two of small that were never fetched.
        EXPECT_EQ(staging.pendingSegments().size(), 5u) << attempt;  // started over
        EXPECT_EQ(fsys::file_size(f.staging / "odd.bin.part"), 12u);
    }
    fill();
    try {
        staging.verify(1, {});
        FAIL() << "no failure";
    } catch (const DownloadFailure& failure) {
        EXPECT_EQ(failure, DownloadFailure::corrupted("odd.bin"));
        EXPECT_EQ(failure.description(), "The download was damaged in transit. Please try again.");
    }
    // On the third mismatch nothing is reset: the part and its three recorded segments stay as
    // they were.
    EXPECT_EQ(readAll(f.staging / "odd.bin.part"), f.odd);
    EXPECT_EQ(f.recordOnDisk().done.at("odd.bin").size(), 3u);
}

TEST(Staging, TablesThatCannotBeServedSafely) {
    struct Case {
        const char* path;
        bool safe;
    };
    // Rejected are empty names, empty, "." and ".." components, absolute paths, a trailing slash,
    // backslashes and control characters including 0x7f. A space inside a name is allowed.
    const Case paths[] = {
        {"encoder.mlpackage/Data/weight.bin", true}, {"model file.bin", true}, {"", false},
        {".", false}, {"a/../b", false}, {"/etc/passwd", false}, {"a\\b", false}, {"a//b", false},
        {"a/", false}, {"tab\there", false}, {"del\x7f", false}, {"..", false},
    };
    for (const Case& c : paths) EXPECT_EQ(isSafeTablePath(c.path), c.safe) << c.path;

    const DownloadFile a{"a", 1, ""};
    EXPECT_TRUE(isUsableTable({a, {"a.bin", 1, ""}, {"b/a", 1, ""}}));
    EXPECT_FALSE(isUsableTable({a, a}));
    // These tables are refused because two names would meet on disk: a can't be both a file and a
    // folder, a.part is the part file of a, and progress.json is the record itself.
    EXPECT_FALSE(isUsableTable({a, {"a/b", 1, ""}}));
    EXPECT_FALSE(isUsableTable({a, {"a.part", 1, ""}}));
    EXPECT_FALSE(isUsableTable({{"progress.json", 1, ""}}));
    EXPECT_FALSE(isUsableTable({{"x", -1, ""}}));

    // Escaping works on UTF-8 bytes, so ü becomes %C3%BC, and a literal percent sign becomes %25.
    // Slashes remain separators, and a base that already ends in a slash doesn't get a second one.
    EXPECT_EQ(fileUrl("https://h/models/studio/v3", "enc oder/ü%.bin"),
              "https://h/models/studio/v3/enc%20oder/%C3%BC%25.bin");
    EXPECT_EQ(fileUrl("https://h/v3/", "a/b~_-.c"), "https://h/v3/a/b~_-.c");
}

TEST(Staging, SegmentsAreFlushedBeforeTheyAreRecordedAndFilesBeforeTheyMove) {
    Fixture f;
    auto io = std::make_shared<test::RecordingIo>();
    StagingFolder staging(f.files, f.staging, kSegment, io);
    staging.prepare();
    for (std::int64_t i = 0; i < 2; ++i) {
        const Segment s = staging.segment(0, i);
        staging.write(s, s.first, std::string_view(f.small).substr(static_cast<std::size_t>(s.first), 5));
        staging.markDone(s);
    }
    staging.verify(0, {});
    const auto calls = io->calls();
    // Every record that lists a segment comes after a flush that followed its write.
    bool dirty = false;
    // Becomes true with a write and false with the next sync, so it tells whether unflushed bytes
    // exist at that point in the log.
    int recorded = 0;
    for (const auto& call : calls) {
        if (call.what == "write") dirty = true;
        if (call.what == "sync") dirty = false;
        // Matches records whose done list for small.bin begins with segment 0. The empty list from
        // prepare doesn't match, nor does the last record, where the file has moved to verified.
        // That leaves one record per markDone, [0] and [0,1], which is the 2 expected below.
        if (call.what == "record" && call.detail.find("small.bin\":[0") != std::string::npos) {
            EXPECT_FALSE(dirty) << call.detail;
            ++recorded;
        }
        // The finished file must be flushed before it takes its final name, or that name could
        // stand for bytes that never reached the disk.
        if (call.what == "move") {
            EXPECT_FALSE(dirty);
        }
    }
    EXPECT_EQ(recorded, 2);
    ASSERT_FALSE(calls.empty());
    // The verified entry is written last, after the move, so the record doesn't name a finished
    // file before it is in place.
    EXPECT_EQ(calls.back().what, "record");
    EXPECT_NE(calls.back().detail.find(R"("verified":["a/small.bin"])"), std::string::npos);
    EXPECT_EQ(readAll(f.staging / "a/small.bin"), f.small);
}

}  // namespace
}  // namespace bc
