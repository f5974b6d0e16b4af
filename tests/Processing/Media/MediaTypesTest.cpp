/*
 * Checks the small types around a prepared recording without decoding any audio. The first tests
 * cover failure sentences, the extension of an exported video and track equality. The rest build
 * PreparedMedia by hand around a short text file, change that file and ask checkSource whether it
 * is still the same recording. Many of these steps depend on order: the stamp is taken first, then
 * the file is changed, with short pauses where the two change times must differ. The last test
 * covers how the folder is released.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "Fixtures.h"
#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaTypes.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

// The sentences are shown to users, so they are compared word for word. Equality takes the text as
// well as the kind: two unsupported failures with different texts are not equal.
TEST(MediaFailureTest, Sentences) {
    EXPECT_EQ(MediaFailure::diskSpace(MediaFailure::Place::computer).description(),
              "There isn’t enough free space on this computer. Free up space or choose another destination.");
    EXPECT_EQ(MediaFailure::diskSpace(MediaFailure::Place::destination).description(),
              "There isn’t enough free space at the destination. Free up space or choose another destination.");
    EXPECT_EQ(MediaFailure::diskSpace(MediaFailure::Place::computerOrDestination).description(),
              "There isn’t enough free space on this computer or at the destination. Free up space or choose another destination.");
    EXPECT_EQ(MediaFailure::unsupported("Any text.").description(), "Any text.");
    EXPECT_EQ(MediaFailure::noAudio().description(), "This file has no playable audio track. Choose another recording.");
    EXPECT_EQ(MediaFailure::noAudio(), MediaFailure::noAudio());
    EXPECT_FALSE(MediaFailure::unsupported("a") == MediaFailure::unsupported("b"));
    EXPECT_EQ(MediaFailure::sourceAccess().kind(), MediaFailure::Kind::sourceAccess);
}

TEST(MediaDescriptionTest, VideoExtension) {
    struct Case {
        const char* name;
        std::optional<std::string> docType;
        const char* extension;
    };
    // A Matroska document type outweighs the file name: clip.mp4 with "webm" gives webm, and
    // clip.webm with "matroska" gives mkv. Without one, only mp4 in either case is kept, and other
    // names, m4v and a missing extension included, become mov.
    const Case cases[] = {{"clip.MP4", std::nullopt, "mp4"}, {"clip.mp4", std::nullopt, "mp4"}, {"clip.m4v", std::nullopt, "mov"},
                          {"clip.mov", std::nullopt, "mov"}, {"clip", std::nullopt, "mov"},       {"clip.mkv", "matroska", "mkv"},
                          {"clip.mp4", "webm", "webm"},      {"clip.webm", "matroska", "mkv"}};
    for (const auto& c : cases) {
        MediaDescription description;
        description.url = std::string("/tmp/") + c.name;
        description.matroskaDocType = c.docType;
        EXPECT_EQ(description.videoExtension(), c.extension) << c.name;
    }
    MediaDescription video;
    video.hasVideo = true;
    EXPECT_TRUE(video.hasPlayableVideo());
    // The same description stops being playable once it has a Matroska document type, although
    // hasVideo is still true.
    video.matroskaDocType = "webm";
    EXPECT_FALSE(video.hasPlayableVideo());
}

TEST(MediaTrackTest, EqualityAndHashTakeAllFields) {
    // 0.0 and -0.0 compare equal but differ in their bits. A hash taken over the raw bytes would
    // differ for equal tracks and break lookups in hashed containers.
    const MediaTrack a{1, "Audio 1", 2, 0.0}, b{1, "Audio 1", 2, -0.0};
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<MediaTrack>()(a), std::hash<MediaTrack>()(b));
    EXPECT_FALSE(a == (MediaTrack{1, "Audio 1", 1, 0.0}));
}

// Holds a source file and builds results around it. source is initialised from work, so work must
// stay declared first.
class PreparedMediaTest : public ::testing::Test {
protected:
    fs::TemporaryFolder work = fs::TemporaryFolder::create("media-test-");
    std::filesystem::path source = work.path() / "source.wav";

    void SetUp() override { std::ofstream(source) << "recording"; }

    // Makes a result with a folder of its own, which the result takes over. The caller chooses the
    // stamp, so a test can take it before a change or leave it out altogether.
    std::unique_ptr<PreparedMedia> prepared(std::optional<SourceStamp> stamp) {
        MediaDescription description;
        description.url = source;
        return std::make_unique<PreparedMedia>(description, 1, std::vector<float>{}, fs::TemporaryFolder::create("VeskMedia-"), 0,
                                               std::string(64, '0'), stamp);
    }

    // Passes only for the failure that reports a change. Its kind sets it apart from a source that
    // can't be reached, and a check that doesn't throw is recorded as a failure here.
    static void expectChanged(const PreparedMedia& media) {
        try {
            media.checkSource();
            ADD_FAILURE();
        } catch (const MediaFailure& failure) {
            EXPECT_EQ(failure.kind(), MediaFailure::Kind::unsupported);
            EXPECT_EQ(failure.description(), "This recording changed after opening. Open it again before previewing or exporting.");
        }
    }
};

TEST_F(PreparedMediaTest, SourceChecks) {
    auto media = prepared(SourceStamp::of(source));
    ASSERT_TRUE(media->sourceStamp());
    EXPECT_NO_THROW(media->checkSource());

    // Touched: same size, new modification time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);
    expectChanged(*media);

    // Replaced by a copy (new inode) with the stamp's own times.
    media = prepared(SourceStamp::of(source));
    // The copy gets the same content, size and modification time as the stamped file, and the
    // rename then puts it under the old name. What remains to notice is that the path now leads to
    // another file.
    const auto copy = work.path() / "copy.wav";
    std::filesystem::copy_file(source, copy);
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    std::filesystem::rename(copy, source);
    expectChanged(*media);

    // No stamp at preparation: changed as soon as the file can be examined.
    expectChanged(*prepared(std::nullopt));

    // A missing source is not a changed one: it must be reported as an access failure, with a
    // sentence of its own.
    std::filesystem::remove(source);
    try {
        media->checkSource();
        ADD_FAILURE();
    } catch (const MediaFailure& failure) {
        EXPECT_EQ(failure.kind(), MediaFailure::Kind::sourceAccess);
    }
}

// What leaves the content alone (a mode, an access time, an extended
// attribute such as sync clients and indexers write, a hard link) moves only
// the change time: the recording stays the same. A rewrite in place that
// restores the size and the modification time is a change, also after an
// earlier doubt was settled, and also where a large file is only sampled.
TEST_F(PreparedMediaTest, OnlyAChangeOfTheContentChangesTheSource) {
    // Runs a write and then puts the modification time back to the nanosecond. The change time
    // can't be set this way and still moves, so it remains as the trace that something happened.
    const auto restoreTimes = [](const std::filesystem::path& p, const std::function<void()>& write) {
        struct stat before {};
        ASSERT_EQ(::stat(p.c_str(), &before), 0);
        write();
        const struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    // Overwrites one byte in place, so the offset must lie inside the file or the size would grow.
    // With the text "recording", offset 2 gives "reXording" and offset 3 gives "recXrding".
    const auto rewriteAt = [&](const std::filesystem::path& p, off_t at) {
        restoreTimes(p, [&] {
            const int fd = ::open(p.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, "X", 1, at), 1);
            ::close(fd);
        });
    };
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> apply;
        bool changed;
    };
    const Case cases[] = {
        {"chmod", [](const std::filesystem::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }, false},
        {"touch -a",
         [](const std::filesystem::path& p) {
             // Moves the access time to now and leaves the modification time untouched, as a plain
             // read may do.
             const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         false},
        {"extended attribute",
         [](const std::filesystem::path& p) {
             // Not every file system stores user attributes (older tmpfs).
             if (::setxattr(p.c_str(), "user.indexed", "1", 1, 0) != 0) ASSERT_EQ(errno, ENOTSUP);
         },
         false},
        {"hard link",
         [](const std::filesystem::path& p) { std::filesystem::create_hard_link(p, p.string() + ".link"); }, false},
        {"rewritten, size and time restored", [&](const std::filesystem::path& p) { rewriteAt(p, 2); }, true},
        {"chmod, then rewritten",
         [&](const std::filesystem::path& p) {
             ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
             ASSERT_TRUE(SourceStamp::of(p));
             // The pause gives the rewrite a later change time than the chmod before it, so the
             // two can't be mistaken for one event.
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
             rewriteAt(p, 3);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new file, since modes, attributes and links would otherwise
        // carry over. The extra link goes as well, because creating a hard link fails if its name
        // exists.
        std::filesystem::remove(source);
        std::filesystem::remove(source.string() + ".link");
        std::ofstream(source) << "recording";
        // This stamp also holds a digest of the content. When only the change time has moved, the
        // digest can settle whether the recording itself is different.
        auto media = prepared(SourceStamp::withContent(source));
        ASSERT_FALSE(media->sourceStamp()->contentDigest.empty());
        // The coarse clock of change times moves on first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        c.apply(source);
        if (c.changed) {
            expectChanged(*media);
        } else {
            // Asked twice on purpose: the first call may settle the doubt raised by the new change
            // time, and the second must still come to the same answer.
            EXPECT_NO_THROW(media->checkSource());
            EXPECT_NO_THROW(media->checkSource());
        }
    }

    // A large file: blocks up to its very end are compared.
    std::filesystem::remove(source);
    { std::ofstream(source) << "x"; }
    // Grows the file to 64 MiB + 12,345 = 67,121,209 bytes, with zeros after the first byte. The
    // odd size leaves a partial block at the end for common block sizes.
    std::filesystem::resize_file(source, (std::uintmax_t{64} << 20) + 12345);
    auto large = prepared(SourceStamp::withContent(source));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Moves only the change time, so the check has to compare the content and find it unchanged
    // before the real rewrite follows.
    ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
    EXPECT_NO_THROW(large->checkSource());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Replaces the very last byte, a zero, at offset 67,121,208. A comparison that sampled only
    // the start, or whole blocks, would miss it.
    rewriteAt(source, static_cast<off_t>(std::filesystem::file_size(source) - 1));
    expectChanged(*large);
}

TEST_F(PreparedMediaTest, ReleasingRemovesTheFolderEvenWithTheFileOpen) {
    auto media = prepared(std::nullopt);
    // The path is kept before the release, since the result can't be asked for it afterwards.
    const auto folder = media->folder();
    { std::ofstream(media->pcm()) << "pcm"; }
    // The descriptor stays open across the release. On Linux an open file can still be unlinked,
    // so a reader such as a player must not keep the folder alive.
    const int fd = ::open(media->pcm().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(folder.filename().string().rfind("VeskMedia-", 0), 0u);
    // Destroying the result is what removes the folder; no separate cleanup call is needed.
    media.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
    ::close(fd);
}

}  // namespace
}  // namespace bc
