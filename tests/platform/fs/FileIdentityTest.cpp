/*
 * Checks that fileIdentity() gives equal values for one unchanged file however it is reached, and
 * different ones once its time or the file itself differs. The expected inode and device come from
 * a separate stat() call, while the expected size and time are values the test sets itself. A path
 * that leads nowhere must surface as a SystemFailure carrying errno.
 */
#include "platform/fs/FileIdentity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "FsTestSupport.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::fs {
namespace {

using namespace bc::fs::testing;
namespace stdfs = std::filesystem;

// A failed ASSERT leaves just this helper; the calling test runs on.
void setModificationTime(const stdfs::path& path, std::int64_t seconds, long nanoseconds) {
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileIdentity, ReportsSizeTimeInodeAndDevice) {
    TemporaryFolder folder = TemporaryFolder::create("FileIdentityTest-");
    const stdfs::path file = folder.path() / "file";
    writeText(file, "12345");
    setModificationTime(file, 1'700'000'000, 123'456'789);

    const FileIdentity identity = fileIdentity(file);
    struct stat info;
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(identity.size, 5u);
    // Seconds and nanoseconds are joined in one integer: 1'700'000'000 * 1'000'000'000 +
    // 123'456'789.
    EXPECT_EQ(identity.modificationNanoseconds, 1'700'000'000'123'456'789);
    EXPECT_EQ(identity.inode, info.st_ino);
    EXPECT_EQ(identity.device, info.st_dev);

    // The same file through a symlink or a hard link is the same identity.
    stdfs::create_symlink(file, folder.path() / "link");
    stdfs::create_hard_link(file, folder.path() / "hard");
    EXPECT_EQ(fileIdentity(folder.path() / "link"), identity);
    EXPECT_EQ(fileIdentity(folder.path() / "hard"), identity);

    // Any change of content, time or file tells versions apart.
    setModificationTime(file, 1'700'000'000, 123'456'790);
    // One nanosecond more, 790 against 789, must already count.
    EXPECT_NE(fileIdentity(file), identity);
    writeText(folder.path() / "copy", "12345");
    setModificationTime(folder.path() / "copy", 1'700'000'000, 123'456'789);
    // Size, time and folder match the first file, so the inode has to tell the copy apart.
    EXPECT_NE(fileIdentity(folder.path() / "copy"), identity);
}

TEST(FileIdentity, MissingFileThrowsWithErrno) {
    try {
        fileIdentity("/nonexistent/brindlecove-file");
        FAIL() << "no failure";
    } catch (const SystemFailure& failure) {
        EXPECT_EQ(failure.code(), ENOENT);
    }
}

}  // namespace
}  // namespace bc::fs
