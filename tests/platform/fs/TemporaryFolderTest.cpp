/*
 * Exercises the self-deleting temporary folder together with the helpers that choose the temporary
 * root and make unique names. The fixture first makes a private root and then points TMPDIR at it,
 * so folders created by its cases land below that root. The cases follow a folder through
 * creation, moves, release and removal at scope exit.
 */
#include "platform/fs/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>

#include "FsTestSupport.h"
#include "platform/errors/Failure.h"

namespace bc::fs {
namespace {

using namespace bc::fs::testing;
namespace stdfs = std::filesystem;

TEST(TemporaryRoot, FollowsAbsoluteTmpdirElseVarTmp) {
    struct Case {
        std::optional<std::string> tmpdir;
        stdfs::path expected;
    };
    // An empty or relative TMPDIR counts as unset. The absolute path comes back as given, although
    // the test never creates it.
    for (const Case& c : {Case{"/some/where", "/some/where"}, Case{std::nullopt, "/var/tmp"},
                          Case{"", "/var/tmp"}, Case{"relative/dir", "/var/tmp"}}) {
        ScopedEnvironment tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(temporaryRoot(), c.expected) << c.tmpdir.value_or("<unset>");
    }
}

TEST(UuidString, IsUpperCaseVersion4AndUnique) {
    // The fixed 4 is the UUID version; the fourth group starts with 8, 9, A or B because its top
    // two bits are the variant, binary 10.
    const std::regex shape("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string uuid = uuidString();
        EXPECT_TRUE(std::regex_match(uuid, shape)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

class TemporaryFolderTest : public ::testing::Test {
protected:
    // Every case works below a private root given through TMPDIR.
    TemporaryFolder root_ = TemporaryFolder::create("TemporaryFolderTest-");
    // Must stay declared after root_: members are initialised in order, and this one reads root_'s
    // path.
    ScopedEnvironment tmpdir_{"TMPDIR", root_.path().string()};
};

TEST_F(TemporaryFolderTest, NameIsPrefixAndUuidUnderTheRoot) {
    TemporaryFolder folder = TemporaryFolder::create("Brindle-");
    EXPECT_EQ(folder.path().parent_path(), root_.path());
    const std::regex shape("Brindle-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_TRUE(std::regex_match(folder.path().filename().string(), shape)) << folder.path();
    EXPECT_TRUE(stdfs::is_directory(folder.path()));
}

TEST_F(TemporaryFolderTest, ModeIs0700WhateverTheUmask) {
    // With umask 0 a default mkdir would leave 0777, and with 0777 even mkdir(path, 0700) would
    // leave mode 0, so the result cannot rest on mkdir's mode argument alone.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0777}}) {
        ScopedUmask umask(mask);
        TemporaryFolder folder = TemporaryFolder::create("Mode-");
        EXPECT_EQ(modeOf(folder.path()), 0700u) << "umask " << std::oct << mask;
    }
}

TEST_F(TemporaryFolderTest, RemovedWithContentsOnEveryExit) {
    stdfs::path kept;
    {
        TemporaryFolder folder = TemporaryFolder::create("Scope-");
        kept = folder.path();
        stdfs::create_directories(kept / "a" / "b");
        writeText(kept / "a" / "b" / "file", "data");
        stdfs::create_directory(root_.path() / "outside");
        writeText(root_.path() / "outside" / "precious", "keep");
        // Removal has to delete this link itself; descending through it would destroy "precious".
        stdfs::create_symlink(root_.path() / "outside", kept / "link-outside");
    }
    EXPECT_FALSE(stdfs::exists(kept));
    EXPECT_EQ(readText(root_.path() / "outside" / "precious"), "keep");  // links are not followed

    try {
        TemporaryFolder folder = TemporaryFolder::create("Throw-");
        kept = folder.path();
        writeText(kept / "file", "data");
        throw std::runtime_error("failure inside the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(stdfs::exists(kept));
}

TEST_F(TemporaryFolderTest, RemovalFailuresAreIgnored) {
    TemporaryFolder folder = TemporaryFolder::create("Gone-");
    stdfs::remove_all(folder.path());  // someone else removed it first
    // The destructor of `moved` runs inside the macro's block, so the attempt to remove the
    // missing folder happens there.
    EXPECT_NO_THROW({ TemporaryFolder moved = std::move(folder); });
}

TEST_F(TemporaryFolderTest, MoveTransfersOwnershipAndReleaseKeepsTheFolder) {
    TemporaryFolder first = TemporaryFolder::create("Move-");
    const stdfs::path path = first.path();
    TemporaryFolder second = std::move(first);
    EXPECT_TRUE(first.path().empty());
    EXPECT_EQ(second.path(), path);

    TemporaryFolder other = TemporaryFolder::create("Other-");
    const stdfs::path otherPath = other.path();
    other = std::move(second);  // the folder other owned goes away
    EXPECT_FALSE(stdfs::exists(otherPath));
    EXPECT_TRUE(stdfs::exists(path));

    // After release the object owns nothing, so destroying what is moved out of it must leave the
    // folder on disk.
    EXPECT_EQ(other.release(), path);
    { TemporaryFolder empty = std::move(other); }
    EXPECT_TRUE(stdfs::is_directory(path));
    stdfs::remove_all(path);
}

TEST_F(TemporaryFolderTest, CreationFailureIsReported) {
    // Missing parents are not created; the caller gets a SystemFailure.
    EXPECT_THROW(TemporaryFolder::createIn(root_.path() / "missing", "X-"), SystemFailure);
}

}  // namespace
}  // namespace bc::fs
