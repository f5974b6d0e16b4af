/*
 * Checks the two disk figures against the real file system: the space still available at a path,
 * and the space that files and folders occupy. Exact sizes depend on the file system, so the tests
 * use ranges wide enough for its overhead but narrower than the error they look for.
 */
#include "platform/fs/DiskSpace.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <random>

#include "FsTestSupport.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::fs {
namespace {

using namespace bc::fs::testing;
namespace stdfs = std::filesystem;

TEST(AvailableBytes, MatchesStatvfsAndIsUnknownForMissingPaths) {
    TemporaryFolder folder = TemporaryFolder::create("DiskSpaceTest-");
    std::optional<std::uint64_t> available = availableBytes(folder.path());
    ASSERT_TRUE(available.has_value());
    struct statvfs info;
    ASSERT_EQ(::statvfs(folder.path().c_str(), &info), 0);
    // Blocks times block size: 1000 free blocks of 4096 bytes are 4,096,000 bytes. The cast makes
    // the product 64 bits wide.
    const std::uint64_t expected = std::uint64_t(info.f_bavail) * info.f_frsize;
    // Other programs write meanwhile; the figure must be of the same file system.
    EXPECT_NEAR(double(*available), double(expected), 64.0 * 1024 * 1024);
    EXPECT_EQ(availableBytes(folder.path() / "missing"), std::nullopt);
}

std::string noise(std::size_t size) {
    // Seeding with the size makes the content repeatable.
    std::mt19937 generator(size);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = char(generator());
    return bytes;
}

TEST(AllocatedBytes, CountsBlocksRecursivelyWithoutFollowingLinks) {
    TemporaryFolder folder = TemporaryFolder::create("DiskSpaceTest-");
    const stdfs::path& root = folder.path();
    constexpr std::uint64_t mebibyte = 1024 * 1024;
    stdfs::create_directories(root / "tree" / "inner");
    // Incompressible content, so compressing file systems allocate it in full.
    writeText(root / "tree" / "a", noise(mebibyte));
    writeText(root / "tree" / "inner" / "b", noise(2 * mebibyte));
    ::sync();

    // Some file systems allocate blocks only on write-back, so the sync above has to come before
    // this count.
    const std::uint64_t a = allocatedBytes(root / "tree" / "a");
    EXPECT_GE(a, mebibyte);
    EXPECT_LT(a, mebibyte + 256 * 1024);
    const std::uint64_t tree = allocatedBytes(root / "tree");
    EXPECT_GE(tree, 3 * mebibyte);
    EXPECT_LT(tree, 3 * mebibyte + 512 * 1024);

    // Links to big files and folders add (almost) nothing; hard links count once.
    stdfs::create_symlink(root / "tree" / "inner", root / "tree" / "folder-link");
    stdfs::create_symlink(root / "tree" / "a", root / "tree" / "file-link");
    stdfs::create_hard_link(root / "tree" / "a", root / "tree" / "hard-link");
    // Following the folder link would add 2 MiB, and following the file link or counting the hard
    // link again 1 MiB, all far above this margin.
    EXPECT_LT(allocatedBytes(root / "tree"), tree + 64 * 1024);
    EXPECT_LT(allocatedBytes(root / "tree" / "folder-link"), 64 * 1024u);

    // A sparse file occupies only what was written.
    {
        // The inner scope closes the stream, so the byte is written before the sizes are read.
        std::ofstream sparse(root / "sparse", std::ios::binary);
        sparse.seekp(100 * mebibyte);
        sparse << 'x';
    }
    EXPECT_EQ(stdfs::file_size(root / "sparse"), 100 * mebibyte + 1);
    EXPECT_LT(allocatedBytes(root / "sparse"), mebibyte);

    EXPECT_EQ(allocatedBytes(root / "missing"), 0u);
}

}  // namespace
}  // namespace bc::fs
