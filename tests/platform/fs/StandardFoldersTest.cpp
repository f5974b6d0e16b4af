/*
 * Checks how the standard folders follow from environment variables, the home folder and the place
 * of the running program. Environment changes go through scoped guards, so later tests see the old
 * values. Because the resource folder depends on the executable, one test copies a small probe
 * program and runs it as a process of its own.
 */
#include "platform/fs/StandardFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "FsTestSupport.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace bc::fs {
namespace {

using namespace bc::fs::testing;
namespace stdfs = std::filesystem;

TEST(StandardFolders, FollowXdgVariablesWhenAbsoluteElseHome) {
    // Holds for the whole test, while the inner guards change one XDG variable at a time.
    ScopedEnvironment home("HOME", "/home/tester");
    struct Folder {
        const char* variable;
        stdfs::path (*folder)();
        const char* underHome;
    };
    for (const Folder& f : {Folder{"XDG_CACHE_HOME", cacheFolder, ".cache"},
                            Folder{"XDG_DATA_HOME", dataFolder, ".local/share"},
                            Folder{"XDG_CONFIG_HOME", configFolder, ".config"}}) {
        SCOPED_TRACE(f.variable);
        // For XDG_DATA_HOME this gives /home/tester/.local/share/brindlecove.
        const stdfs::path fallback = stdfs::path("/home/tester") / f.underHome / "brindlecove";
        {
            ScopedEnvironment value(f.variable, "/xdg/base");
            EXPECT_EQ(f.folder(), "/xdg/base/brindlecove");
        }
        // Unset, empty and relative values must all lead to the same fallback under HOME.
        for (std::optional<std::string> invalid : {std::optional<std::string>{}, std::optional<std::string>{""},
                                                   std::optional<std::string>{"relative/base"}}) {
            ScopedEnvironment value(f.variable, invalid);
            EXPECT_EQ(f.folder(), fallback) << invalid.value_or("<unset>");
        }
    }
}

TEST(StandardFolders, ResourceFolderIsTheSourceTreeInDevelopment) {
    EXPECT_EQ(resourceFolder(), stdfs::path(BRINDLECOVE_BINARY_DIR) / "resources");
}

TEST(StandardFolders, EachProgramReadsItsOwnResources) {
    TemporaryFolder prefix = TemporaryFolder::create("StandardFoldersTest-");
    stdfs::create_directories(prefix.path() / "bin");
    stdfs::create_directories(prefix.path() / "share" / "brindlecove");
    // The probe's own place decides: from bin/probe the resources are in share/brindlecove under
    // the same prefix.
    const stdfs::path program = prefix.path() / "bin" / "probe";
    stdfs::copy_file(RESOURCE_PROBE, program);
    const stdfs::path output = prefix.path() / "output";
    // The quotes keep spaces in the paths intact, and the redirection puts the answer where
    // readText can fetch it.
    const std::string command = "'" + program.string() + "' > '" + output.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readText(output), (prefix.path() / "share" / "brindlecove").string() + "\n");

    // Without its share folder an installed copy still reads only its own
    // (gone: a reinstall brings them back), never the build tree's.
    stdfs::remove(prefix.path() / "share" / "brindlecove");
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readText(output), (prefix.path() / "share" / "brindlecove").string() + "\n");

    // A program of the build tree reads the build tree's.
    const std::string inTree = "'" + std::string(RESOURCE_PROBE) + "' > '" + output.string() + "'";
    ASSERT_EQ(std::system(inTree.c_str()), 0);
    EXPECT_EQ(readText(output), (stdfs::path(BRINDLECOVE_BINARY_DIR) / "resources").string() + "\n");
}

TEST(StandardFolders, RuntimeFolderIsPrivateAndRefusesAPlantedOne) {
    // Declared before the guards, so the environment is restored before this folder goes.
    TemporaryFolder root = TemporaryFolder::create("StandardFoldersTest-");
    {
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", root.path().string());
        // The call itself creates the folder, since the root is still empty.
        EXPECT_EQ(runtimeFolder(), root.path() / "brindlecove");
        EXPECT_EQ(modeOf(root.path() / "brindlecove"), 0700u);
        // An existing folder of ours with loose bits is tightened.
        ::chmod((root.path() / "brindlecove").c_str(), 0755);
        EXPECT_EQ(runtimeFolder(), root.path() / "brindlecove");
        EXPECT_EQ(modeOf(root.path() / "brindlecove"), 0700u);
    }
    // Without a usable runtime folder, a per-user one under the temporary root.
    ScopedEnvironment tmpdir("TMPDIR", root.path().string());
    // A relative value is as unusable as none.
    for (std::optional<std::string> unusable : {std::optional<std::string>{}, std::optional<std::string>{"relative"}}) {
        ScopedEnvironment runtime("XDG_RUNTIME_DIR", unusable);
        // The user id in the name keeps users apart in a shared temporary root.
        const stdfs::path expected = root.path() / ("brindlecove-runtime-" + std::to_string(::getuid()));
        EXPECT_EQ(runtimeFolder(), expected);
        EXPECT_EQ(modeOf(expected), 0700u);
        // Frees the name for the link.
        stdfs::remove(expected);
        // Someone else's planted link in the shared root is refused, not followed.
        stdfs::create_directory_symlink(root.path(), expected);
        // The link leads to a folder this process made itself, so the refusal has to come from its
        // being a link.
        EXPECT_THROW(runtimeFolder(), SystemFailure);
        // Deletes the link and not its target, so the next round finds the name free.
        stdfs::remove(expected);
    }
}

}  // namespace
}  // namespace bc::fs
