/*
 * Checks that normalPath() turns different spellings of a path into one absolute spelling,
 * completing relative paths with the current folder and leaving symlinks unresolved.
 */
#include "platform/fs/NormalPath.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace bc::fs {
namespace {

namespace stdfs = std::filesystem;

TEST(NormalPath, OneSpellingPerFile) {
    const stdfs::path here = stdfs::current_path();
    struct Case {
        std::string given;
        stdfs::path expected;
    };
    // A ".." at the root stays at the root, a trailing slash goes, and the empty path stays empty
    // instead of becoming the current folder.
    const Case cases[] = {
        {"/a/b/x.wav", "/a/b/x.wav"},
        {"/a/../a/b/./x.wav", "/a/b/x.wav"},
        {"//a///b//x.wav", "/a/b/x.wav"},
        {"/a/b/", "/a/b"},
        {"/..", "/"},
        {"/", "/"},
        {"x.wav", here / "x.wav"},
        {"a/../a/x.wav", here / "a" / "x.wav"},
        {"./a/x.wav", here / "a" / "x.wav"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalPath(c.given), c.expected) << c.given;
    }
}

TEST(NormalPath, KeepsSymlinksAsSpelt) {
    const stdfs::path folder = stdfs::temp_directory_path() / ("NormalPathTest-" + std::to_string(::getpid()));
    stdfs::create_directories(folder / "real");
    stdfs::create_directory_symlink(folder / "real", folder / "link");
    // Resolving the link would give real/x.wav instead.
    EXPECT_EQ(normalPath(folder / "link" / "." / "x.wav"), folder / "link" / "x.wav");
    stdfs::remove_all(folder);
}

}  // namespace
}  // namespace bc::fs
