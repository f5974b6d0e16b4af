#include "platform/fs/StandardFolders.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "FsTestSupport.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::fs {
namespace {

using namespace bc::fs::testing;
namespace stdfs = std::filesystem;

TEST(StandardFolders, FollowXdgVariablesWhenAbsoluteElseHome) {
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
        const stdfs::path fallback = stdfs::path("/home/tester") / f.underHome / "brindlecove";
        {
            ScopedEnvironment value(f.variable, "/xdg/base");
            EXPECT_EQ(f.folder(), "/xdg/base/brindlecove");
        }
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

TEST(StandardFolders, ResourceFolderIsBesideAnInstalledExecutable) {
    TemporaryFolder prefix = TemporaryFolder::create("StandardFoldersTest-");
    stdfs::create_directories(prefix.path() / "bin");
    stdfs::create_directories(prefix.path() / "share" / "brindlecove");
    const stdfs::path program = prefix.path() / "bin" / "probe";
    stdfs::copy_file(RESOURCE_PROBE, program);
    const stdfs::path output = prefix.path() / "output";
    const std::string command = "'" + program.string() + "' > '" + output.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readText(output), (prefix.path() / "share" / "brindlecove").string() + "\n");

    // Without the share folder it falls back to the source tree.
    stdfs::remove(prefix.path() / "share" / "brindlecove");
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(readText(output), (stdfs::path(BRINDLECOVE_BINARY_DIR) / "resources").string() + "\n");
}

}  // namespace
}  // namespace bc::fs
