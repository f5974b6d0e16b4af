/*
 * Exercises moving, creating, reading and writing of files in real folders, with the stress on
 * what stays untouched when a call fails. Tests work in the fixture's temporary folder, and
 * errorCodeOf() turns a thrown SystemFailure into its errno so that a single expectation can state
 * the failure. After a refused operation the tests often read the files back, since the right
 * error code alone would not show that the data survived.
 */
#include "platform/fs/SafeFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "FsTestSupport.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::fs {
namespace {

using namespace bc::fs::testing;
namespace stdfs = std::filesystem;

// Returns the errno of a SystemFailure, or 0 when nothing was thrown. An exception of another type
// passes through and fails the test, so it cannot be mistaken for success.
int errorCodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const SystemFailure& failure) {
        return failure.code();
    }
    return 0;
}

// Directory order is unspecified, so the names are sorted to make the comparison stable. Folders
// are listed but not entered.
std::vector<std::string> namesIn(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SafeFilesTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so tests share no files.
    TemporaryFolder folder_ = TemporaryFolder::create("SafeFilesTest-");
    stdfs::path at(const std::string& name) const { return folder_.path() / name; }
};

// Both the real move and its fallback must keep every destination that exists.
using MoveFunction = std::function<void(const stdfs::path&, const stdfs::path&)>;
// The lambdas bring both functions to one signature, the fallback with its third argument fixed to
// EINVAL, so one loop can test both.
const std::pair<const char*, MoveFunction> kMoves[] = {
    {"renameat2", [](const stdfs::path& from, const stdfs::path& to) { moveNoReplace(from, to); }},
    {"link+unlink", [](const stdfs::path& from, const stdfs::path& to) { detail::moveByLinking(from, to, EINVAL); }},
};

// Crosses two moves with five destination states, ten cases in all. A destination that is present
// must give EEXIST and leave source, destination and link target as they were.
TEST_F(SafeFilesTest, MoveNeverReplacesAnExistingDestination) {
    enum class Destination { absent, file, danglingSymlink, symlinkToFile, emptyFolder };
    for (const auto& [name, move] : kMoves) {
        for (Destination destination : {Destination::absent, Destination::file, Destination::danglingSymlink,
                                        Destination::symlinkToFile, Destination::emptyFolder}) {
            // The number follows the enum, which starts at 0: "destination 2" in a failure message
            // means danglingSymlink.
            SCOPED_TRACE(std::string(name) + " destination " + std::to_string(int(destination)));
            // A folder of its own per case, because the names from, to and target are used again
            // in the next one.
            TemporaryFolder case_ = TemporaryFolder::createIn(folder_.path(), "case-");
            const stdfs::path from = case_.path() / "from", to = case_.path() / "to";
            writeText(from, "new content");
            writeText(case_.path() / "target", "target content");
            switch (destination) {
                case Destination::absent: break;
                // Stands for a destination that appeared while the source was being written.
                case Destination::file: writeText(to, "existing content"); break;
                // The name nowhere is not created here; if it exists after the move, the link was
                // followed.
                case Destination::danglingSymlink: stdfs::create_symlink(case_.path() / "nowhere", to); break;
                case Destination::symlinkToFile: stdfs::create_symlink(case_.path() / "target", to); break;
                case Destination::emptyFolder: stdfs::create_directory(to); break;
            }

            if (destination == Destination::absent) {
                move(from, to);
                EXPECT_FALSE(existsNoFollow(from));
                EXPECT_EQ(readText(to), "new content");
                continue;
            }
            EXPECT_EQ(errorCodeOf([&] { move(from, to); }), EEXIST);
            EXPECT_EQ(readText(from), "new content");
            // Matters for symlinkToFile, where writing through the link would alter the target.
            EXPECT_EQ(readText(case_.path() / "target"), "target content");
            switch (destination) {
                case Destination::file: EXPECT_EQ(readText(to), "existing content"); break;
                case Destination::danglingSymlink:
                    // is_symlink looks at the link itself, so a dangling one still counts.
                    EXPECT_TRUE(stdfs::is_symlink(to));
                    EXPECT_FALSE(existsNoFollow(case_.path() / "nowhere"));
                    break;
                case Destination::symlinkToFile: EXPECT_TRUE(stdfs::is_symlink(to)); break;
                case Destination::emptyFolder: EXPECT_TRUE(stdfs::is_directory(to)); break;
                // Already dealt with by the continue above; listed so that the switch names all
                // enumerators.
                case Destination::absent: break;
            }
        }
    }
}

TEST_F(SafeFilesTest, MovesFolders) {
    stdfs::create_directories(at("folder/inner"));
    writeText(at("folder/inner/file"), "inside");
    moveNoReplace(at("folder"), at("moved"));
    EXPECT_FALSE(existsNoFollow(at("folder")));
    EXPECT_EQ(readText(at("moved/inner/file")), "inside");

    // A plain rename would silently replace this empty folder.
    stdfs::create_directory(at("empty"));
    EXPECT_EQ(errorCodeOf([&] { moveNoReplace(at("moved"), at("empty")); }), EEXIST);
    EXPECT_TRUE(stdfs::is_empty(at("empty")));
    EXPECT_EQ(readText(at("moved/inner/file")), "inside");
}

TEST_F(SafeFilesTest, FallbackRefusesFoldersClearlyAndKeepsThem) {
    stdfs::create_directory(at("folder"));
    writeText(at("folder/file"), "inside");
    // Linux does not hard-link folders, so the fallback has to fail. The exact code is left open;
    // what counts is that the source stays and no destination appears.
    EXPECT_NE(errorCodeOf([&] { detail::moveByLinking(at("folder"), at("moved"), EINVAL); }), 0);
    EXPECT_EQ(readText(at("folder/file")), "inside");
    EXPECT_FALSE(existsNoFollow(at("moved")));
}

TEST_F(SafeFilesTest, MoveOfAMissingSourceFails) {
    EXPECT_EQ(errorCodeOf([&] { moveNoReplace(at("missing"), at("to")); }), ENOENT);
    // The missing source must be reported as ENOENT, not as the EINVAL passed in.
    EXPECT_EQ(errorCodeOf([&] { detail::moveByLinking(at("missing"), at("to"), EINVAL); }), ENOENT);
    EXPECT_FALSE(existsNoFollow(at("to")));
}

TEST_F(SafeFilesTest, ExistsNoFollowSeesDanglingSymlinks) {
    EXPECT_FALSE(existsNoFollow(at("nothing")));
    stdfs::create_symlink(at("nothing"), at("dangling"));
    EXPECT_TRUE(existsNoFollow(at("dangling")));
    // stdfs::exists follows the link, so a check built on it would take an occupied name for a
    // free one.
    EXPECT_FALSE(stdfs::exists(at("dangling")));
}

TEST_F(SafeFilesTest, CreateExclusiveRefusesAnythingPresent) {
    // With nothing masked, the mode read below is the one createExclusive asked for, whatever
    // umask the test run inherited.
    ScopedUmask umask(0);
    {
        // The inner scope closes the descriptor before the file is read back.
        UniqueFd fd = createExclusive(at("new"));
        ASSERT_TRUE(fd.valid());
        writeAll(fd.get(), "abc", at("new"));
    }
    EXPECT_EQ(readText(at("new")), "abc");
    EXPECT_EQ(modeOf(at("new")), 0644u);

    // O_EXCL never follows a symlink, so it cannot create the link's target either.
    stdfs::create_symlink(at("target"), at("dangling"));
    for (const char* name : {"new", "dangling"}) {
        EXPECT_EQ(errorCodeOf([&] { createExclusive(at(name)); }), EEXIST) << name;
    }
    EXPECT_FALSE(existsNoFollow(at("target")));
    EXPECT_EQ(readText(at("new")), "abc");
}

TEST_F(SafeFilesTest, UniqueFdClosesAndReleases) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    { UniqueFd fd(raw); }
    // fcntl fails because the number is no longer open. Nothing may open a descriptor between the
    // scope above and this line, or the number could be in use again.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);

    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd moved = std::move(fd);
    EXPECT_FALSE(fd.valid());
    // release() gives up ownership without closing: the object turns invalid while the descriptor
    // stays open, and the caller now has to close it.
    int released = moved.release();
    EXPECT_FALSE(moved.valid());
    EXPECT_NE(::fcntl(released, F_GETFD), -1);
    // Takes the descriptor back, so that the reset() without argument has something to close.
    moved.reset(released);
    moved.reset();
    EXPECT_EQ(::fcntl(released, F_GETFD), -1);
}

TEST_F(SafeFilesTest, WriteErrorsKeepErrno) {
    // A full disk must be recognisable so callers can say so.
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    // On Linux /dev/full opens normally and answers writes with ENOSPC, so no real disk has to be
    // filled.
    ASSERT_TRUE(full.valid());
    EXPECT_EQ(errorCodeOf([&] { writeAll(full.get(), "data", "/dev/full"); }), ENOSPC);
}

TEST_F(SafeFilesTest, WriteAtomicallyReplacesAndLeavesNoTemporaryFile) {
    writeAtomically(at("state.json"), "first");
    EXPECT_EQ(readText(at("state.json")), "first");
    // Goes from 5 bytes to 200000 and then to none, so leftovers of longer content or a partly
    // written file would show.
    writeAtomically(at("state.json"), std::string(200000, 'x'));
    EXPECT_EQ(readText(at("state.json")), std::string(200000, 'x'));
    writeAtomically(at("state.json"), "");
    EXPECT_EQ(readText(at("state.json")), "");
    // Comparing the full listing catches a leftover temporary file whatever its name.
    EXPECT_EQ(namesIn(folder_.path()), std::vector<std::string>{"state.json"});
}

TEST_F(SafeFilesTest, WriteAtomicallyFailuresLeaveNoTemporaryFile) {
    // Renaming onto a non-empty folder fails after the temporary file was written.
    stdfs::create_directory(at("occupied"));
    writeText(at("occupied/file"), "inside");
    EXPECT_NE(errorCodeOf([&] { writeAtomically(at("occupied"), "data"); }), 0);
    EXPECT_EQ(namesIn(folder_.path()), std::vector<std::string>{"occupied"});
    EXPECT_EQ(readText(at("occupied/file")), "inside");

    // The missing parent is reported and not created: the listing below still holds just the one
    // folder.
    EXPECT_EQ(errorCodeOf([&] { writeAtomically(at("missing/state.json"), "data"); }), ENOENT);
    EXPECT_EQ(namesIn(folder_.path()), std::vector<std::string>{"occupied"});
}

// Unlike writeAtomically, which replaces, writeNewFile must keep the first text when the name is
// taken.
TEST_F(SafeFilesTest, WriteNewFileNeverReplaces) {
    writeNewFile(at("export.txt"), "first");
    EXPECT_EQ(readText(at("export.txt")), "first");
    EXPECT_EQ(errorCodeOf([&] { writeNewFile(at("export.txt"), "second"); }), EEXIST);
    EXPECT_EQ(readText(at("export.txt")), "first");
    EXPECT_EQ(errorCodeOf([&] { writeNewFile(at("missing/export.txt"), "x"); }), ENOENT);
}

TEST_F(SafeFilesTest, SyncDirectoryReportsMissingFolders) {
    EXPECT_NO_THROW(syncDirectory(folder_.path()));
    EXPECT_EQ(errorCodeOf([&] { syncDirectory(at("missing")); }), ENOENT);
}

TEST_F(SafeFilesTest, ReadFileHonoursTheLimit) {
    const std::string content(100000, 'q');
    writeText(at("file"), content);
    // The limit is inclusive: 100000 bytes pass with a limit of 100000 and fail below with 99999.
    EXPECT_EQ(readFile(at("file"), content.size()), content);
    EXPECT_EQ(readFile(at("file"), 1 << 30), content);
    EXPECT_EQ(errorCodeOf([&] { readFile(at("file"), content.size() - 1); }), EFBIG);
    writeText(at("empty"), "");
    // Nothing to read fits even a limit of 0.
    EXPECT_EQ(readFile(at("empty"), 0), "");
    EXPECT_EQ(errorCodeOf([&] { readFile(at("missing"), 10); }), ENOENT);
    // Linux lets a folder be opened read-only but not read like a file, hence EISDIR.
    EXPECT_EQ(errorCodeOf([&] { readFile(folder_.path(), 10); }), EISDIR);
    // An endless stream stops at the limit instead of filling memory.
    EXPECT_EQ(errorCodeOf([&] { readFile("/dev/zero", 1000); }), EFBIG);
}

}  // namespace
}  // namespace bc::fs
