// The start-up sweep of stale temporary folders: folders of processes that
// ended without cleaning up go; those of live processes stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs/TemporaryFolder.h"

namespace bc::fs {
namespace {

TEST(StaleFolderSweepTest, SparesLiveHoldersAndRemovesTheRest) {
    auto root = TemporaryFolder::create("SweepTest-");
    // A folder another live process holds (its owner waits on the pipe).
    int ready[2], finish[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto held = TemporaryFolder::createIn(root.path(), "VeskMedia-");
        const auto name = held.path().filename().string();
        (void)!::write(ready[1], name.data(), name.size());
        char byte;
        (void)!::read(finish[0], &byte, 1);
        ::_exit(0);  // as a crash would: nothing cleaned up
    }
    char buffer[128] = {};
    const auto got = ::read(ready[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    const auto live = root.path() / std::string(buffer, static_cast<std::size_t>(got));

    // One this process holds, stale ones, and folders of another name.
    auto mine = TemporaryFolder::createIn(root.path(), "VeskExport-");
    std::filesystem::create_directory(root.path() / "VeskClean-stale");
    std::ofstream(root.path() / "VeskClean-stale" / "part.caf") << "x";
    std::filesystem::create_directory(root.path() / "VeskMedia-stale");
    std::filesystem::create_directory(root.path() / "Other-keep");
    std::ofstream(root.path() / "VeskMedia-file") << "a file, not a folder";

    EXPECT_EQ(removeStaleTemporaryFolders(root.path(), {"VeskClean-", "VeskMedia-", "VeskExport-"}), 2u);
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(mine.path()));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "VeskClean-stale"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "VeskMedia-stale"));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "Other-keep"));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "VeskMedia-file"));

    // The other process ends without removing its folder: now it is stale.
    (void)!::write(finish[1], "x", 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_EQ(removeStaleTemporaryFolders(root.path(), {"VeskMedia-"}), 1u);
    EXPECT_FALSE(std::filesystem::exists(live));
    for (int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);
}

TEST(StaleFolderSweepTest, AReleasedFolderIsNoLongerHeld) {
    auto root = TemporaryFolder::create("SweepTest-");
    auto folder = TemporaryFolder::createIn(root.path(), "VeskMedia-");
    const auto kept = folder.release();
    EXPECT_EQ(removeStaleTemporaryFolders(root.path(), {"VeskMedia-"}), 1u);
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// Every folder prefix the program's sources create under the temporary root
// is one the start-up sweep knows: a new kind of work folder cannot be
// forgotten there.
TEST(StaleFolderSweepTest, TheSweepKnowsEveryPrefixTheProgramCreates) {
    const std::string call = "TemporaryFolder::create(\"";
    std::set<std::string> found;
    for (const char* part : {"BrindlecoveDirect", "ModelDelivery", "Processing", "containers", "engines", "platform", "tools"}) {
        const std::filesystem::path top = std::filesystem::path(BC_SOURCE_DIR) / part;
        if (!std::filesystem::exists(top)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
            std::ifstream in(entry.path());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (std::size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
                const std::size_t start = at + call.size();
                found.insert(text.substr(start, text.find('"', start) - start));
            }
        }
    }
    EXPECT_GE(found.size(), 5u);  // the scan sees the program's folders at all
    for (const auto& prefix : found)
        EXPECT_NE(std::find(kProgramFolderPrefixes.begin(), kProgramFolderPrefixes.end(), prefix),
                  kProgramFolderPrefixes.end())
            << prefix << " is created but never swept";

    // And the sweep removes a stale folder of each.
    auto root = TemporaryFolder::create("SweepTest-");
    for (const auto prefix : kProgramFolderPrefixes)
        std::filesystem::create_directory(root.path() / (std::string(prefix) + "stale"));
    EXPECT_EQ(removeStaleProgramFolders(root.path()), kProgramFolderPrefixes.size());
}

}  // namespace
}  // namespace bc::fs
