// Swapping trees, placing files by link or copy, and the allocated size of
// regular files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "FsTestSupport.h"
#include "platform/errors/Failure.h"
#include "platform/fs/DiskSpace.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/fs/TreeOperations.h"

namespace bc::fs {
namespace {

using testing::readText;
using testing::writeText;

// The trees have different shapes, so the reads after the exchange show that whole trees changed
// places: "inner" now lies under a, and the plain file under b. With one side absent the call
// fails with ENOENT instead of acting as a rename.
TEST(TreeOperations, ExchangeSwapsTwoTreesAndNeedsBoth) {
    TemporaryFolder folder = TemporaryFolder::create("TreeOperationsTest-");
    const auto a = folder.path() / "a";
    const auto b = folder.path() / "b";
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b / "inner");
    writeText(a / "file", "from a");
    writeText(b / "inner" / "file", "from b");
    exchangePaths(a, b);
    EXPECT_EQ(readText(a / "inner" / "file"), "from b");
    EXPECT_EQ(readText(b / "file"), "from a");
    try {
        exchangePaths(a, folder.path() / "absent");
        ADD_FAILURE() << "exchanged with nothing";
    } catch (const SystemFailure& failure) {
        EXPECT_EQ(failure.code(), ENOENT);
    }
}

TEST(TreeOperations, LinksWhereItCanCopiesAcrossFileSystemsAndNeverReplaces) {
    TemporaryFolder folder = TemporaryFolder::create("TreeOperationsTest-");
    const auto source = folder.path() / "source";
    writeText(source, "payload");
    const auto linked = folder.path() / "linked";
    linkOrCopyFile(source, linked);
    struct stat a {}, b {};
    ::stat(source.c_str(), &a);
    ::stat(linked.c_str(), &b);
    // Both names are in one folder, hence on one file system, where equal inode numbers mean one
    // file with two names, not a copy.
    EXPECT_EQ(a.st_ino, b.st_ino);

    try {
        linkOrCopyFile(source, linked);
        ADD_FAILURE() << "replaced an existing file";
    } catch (const SystemFailure& failure) {
        EXPECT_EQ(failure.code(), EEXIST);
    }

    // /dev/shm is another file system where there is one: a copy.
    struct stat shm {};
    // A hard link cannot cross devices, so the copying path needs a target whose st_dev differs.
    // The link and EEXIST checks above have already run when this skips.
    if (::stat("/dev/shm", &shm) != 0 || shm.st_dev == a.st_dev) GTEST_SKIP() << "no second file system";
    TemporaryFolder other = TemporaryFolder::createIn("/dev/shm", "TreeOperationsTest-");
    const auto copied = other.path() / "copied";
    linkOrCopyFile(source, copied);
    EXPECT_EQ(readText(copied), "payload");
    struct stat c {};
    ::stat(copied.c_str(), &c);
    EXPECT_NE(c.st_ino, a.st_ino);
}

TEST(TreeOperations, AllocatedFileBytesCountRegularFilesOnly) {
    TemporaryFolder folder = TemporaryFolder::create("TreeOperationsTest-");
    // A missing path counts as zero bytes and is not an error.
    EXPECT_EQ(allocatedFileBytes(folder.path() / "absent"), 0u);
    std::filesystem::create_directories(folder.path() / "a" / "b");
    writeText(folder.path() / "a" / "b" / ".hidden", std::string(5000, 'x'));
    // Source and target share a file system, so this makes a hard link; adding up sizes per name
    // would count the blocks twice.
    linkOrCopyFile(folder.path() / "a" / "b" / ".hidden", folder.path() / "a" / "twice");  // one file, two names
    struct stat info {};
    ::stat((folder.path() / "a" / "b" / ".hidden").c_str(), &info);
    // st_blocks counts units of 512 bytes whatever the file system's block size. With 4096-byte
    // blocks, 5000 bytes typically take two of them: 16 units, or 8192 bytes.
    EXPECT_EQ(allocatedFileBytes(folder.path()), static_cast<std::uint64_t>(info.st_blocks) * 512);
    EXPECT_GT(allocatedBytes(folder.path()), allocatedFileBytes(folder.path()));  // folders count there
}

}  // namespace
}  // namespace bc::fs
