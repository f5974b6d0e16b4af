// The install's file work: the installed test, markers, the legacy move,
// the size on disk, removal and the release table's build-time checks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engines/Enhance/EnhanceModel.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

namespace stdfs = std::filesystem;

// Creates the parent folders first, since a stream cannot, and replaces what the file held before.
void writeText(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The fixed time has a fraction of one half, which a double holds exactly, so markers can be
// compared for equality after a trip through JSON.
std::string currentMarker() { return EnhanceModel::encodeMarker({std::string(kEnhanceModelIdentity), 787'000'000.5}); }

// root/"v3" as an installation leaves it.
void writeInstall(const stdfs::path& root, const std::string& marker = currentMarker()) {
    // The contents are mere placeholders. The installed test accepts them because it looks for the
    // files and does not load a graph, which keeps these tests free of the model runtime.
    for (const char* model : {"encoder.mlmodelc", "decoder.mlmodelc"}) {
        writeText(root / "v3" / model / "model.mlxfn", "graph");
        writeText(root / "v3" / model / "signature.json", "{}");
    }
    writeText(root / "v3" / "installed.json", marker);
}

class EnhanceModelFiles : public ::testing::Test {
protected:
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("EnhanceModelTest-");
    // Only a path: the folder does not exist until a test writes into it, and some tests rely on
    // that.
    stdfs::path root = folder.path() / "Enhance";
};

TEST_F(EnhanceModelFiles, InstalledOnlyWithACurrentMarkerAndBothSignatures) {
    std::string otherIdentity(kEnhanceModelIdentity);
    // Changes the last character and keeps the length, so a comparison of lengths or prefixes
    // would be fooled. The choice ensures a difference: a final 2 becomes 3, and anything else
    // becomes 2.
    otherIdentity.back() = otherIdentity.back() == '2' ? '3' : '2';
    // Each case spoils one thing in a complete install. The oversized marker is a valid one
    // followed by 70,000 spaces, which JSON permits, so it is refused for its length alone.
    const struct {
        const char* name;
        std::function<void(const stdfs::path&)> alter;
        bool installed;
    } cases[] = {
        {"complete", [](const stdfs::path&) {}, true},
        {"other identity", [&](const stdfs::path& r) { writeText(r / "v3/installed.json", EnhanceModel::encodeMarker({otherIdentity, 1})); }, false},
        {"marker not JSON", [](const stdfs::path& r) { writeText(r / "v3/installed.json", "{\"identity\":"); }, false},
        {"marker without time", [](const stdfs::path& r) { writeText(r / "v3/installed.json", "{\"identity\":\"" + std::string(kEnhanceModelIdentity) + "\"}"); }, false},
        {"oversized marker", [](const stdfs::path& r) { writeText(r / "v3/installed.json", currentMarker() + std::string(70'000, ' ')); }, false},
        {"no marker", [](const stdfs::path& r) { stdfs::remove(r / "v3/installed.json"); }, false},
        {"encoder without signature", [](const stdfs::path& r) { stdfs::remove(r / "v3/encoder.mlmodelc/signature.json"); }, false},
        {"no decoder", [](const stdfs::path& r) { stdfs::remove_all(r / "v3/decoder.mlmodelc"); }, false},
        {"no install", [](const stdfs::path& r) { stdfs::remove_all(r / "v3"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases delete and overwrite files, so each begins with a new install.
        stdfs::remove_all(root);
        writeInstall(root);
        c.alter(root);
        const auto models = EnhanceModel::installedModels(root);
        EXPECT_EQ(models.has_value(), c.installed);
        if (models) {
            EXPECT_EQ(models->encoder, root / "v3" / "encoder.mlmodelc");
            EXPECT_EQ(models->decoder, root / "v3" / "decoder.mlmodelc");
        }
    }
}

TEST(EnhanceModelMarker, RoundTripsAndRejectsWhatIsNotAMarker) {
    const EnhanceModel::Marker marker{std::string(kEnhanceModelIdentity), 787'654'321.25};
    // The fraction .25 is exact in binary, so the comparison needs no tolerance.
    EXPECT_EQ(EnhanceModel::decodeMarker(EnhanceModel::encodeMarker(marker)), marker);
    // Keys may come in any order, unknown ones are ignored and a whole number serves as the time.
    EXPECT_EQ(EnhanceModel::decodeMarker(R"({"installed": 5, "identity": "x", "extra": [1]})"),
              (EnhanceModel::Marker{"x", 5}));
    // Both fields must be present and of the right type. 1e999 is beyond the largest double, about
    // 1.8e308, and must not become infinity. Text after the closing brace spoils the marker as
    // well.
    for (const char* bad : {"", "[]", "null", R"({"identity": 3, "installed": 1})", R"({"identity": "x"})",
                            R"({"identity": "x", "installed": "1"})", R"({"identity": "x", "installed": 1e999})",
                            R"({"identity": "x", "installed": 1} trailing)"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(EnhanceModel::decodeMarker(bad));
    }
}

TEST_F(EnhanceModelFiles, DefaultRootAndLegacyFolderLiveInTheDataFolder) {
    // The variable holds for the whole process, so it is unset again at the end of the test.
    const stdfs::path data = folder.path() / "data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    EXPECT_EQ(EnhanceModel::root(), data / "brindlecove" / "Enhance");
    // Nothing in the test has made this folder, so asking for the root creates it. The paths
    // checked next are simply derived from the root passed in.
    EXPECT_TRUE(stdfs::is_directory(data / "brindlecove"));
    EXPECT_EQ(EnhanceModel::stagingDirectory(root), root / "v3-download");
    EXPECT_EQ(EnhanceModel::installDirectory(root), root / "v3");

    writeInstall(data / "brindlecove" / "Studio");
    // Without an argument, the move works on the default data folder: it takes Studio and puts it
    // where root() points, and isInstalled then finds it there.
    EXPECT_TRUE(EnhanceModel::migrateLegacyInstall());
    EXPECT_TRUE(EnhanceModel::isInstalled());
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(EnhanceModelFiles, LegacyMoveTakesOnlyACurrentInstallToAnEmptyPlace) {
    const stdfs::path base = folder.path();
    const stdfs::path legacy = base / "Studio";
    std::string otherIdentity(kEnhanceModelIdentity);
    // The first character differs here, so the marker is well formed but names another model.
    otherIdentity.front() = 'x';
    const struct {
        const char* name;
        bool legacyInstall, legacyCurrent, currentAtRoot, moved;
    } cases[] = {
        {"current legacy, nothing at the root", true, true, false, true},
        {"stale legacy", true, false, false, false},
        {"current install already at the root", true, true, true, false},
        {"empty legacy folder", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both places are cleared first, because the previous case may have left an install at the
        // root.
        stdfs::remove_all(legacy);
        stdfs::remove_all(root);
        stdfs::create_directories(legacy);
        if (c.legacyInstall)
            writeInstall(legacy, c.legacyCurrent ? currentMarker() : EnhanceModel::encodeMarker({otherIdentity, 1}));
        if (c.currentAtRoot) writeInstall(root, EnhanceModel::encodeMarker({std::string(kEnhanceModelIdentity), 42}));
        else {
            writeText(root / "v3" / "installed.json", "stale");  // a stale install is replaced
        }
        EXPECT_EQ(EnhanceModel::migrateLegacyInstall(base), c.moved);
        // The legacy folder disappears in all four cases, also when its content was stale, empty
        // or not needed.
        EXPECT_FALSE(stdfs::exists(legacy));
        if (c.moved) {
            EXPECT_TRUE(EnhanceModel::installedModels(root));
            // The marker must carry the time of the legacy install, which shows that it was moved
            // along and not written afresh.
            EXPECT_EQ(EnhanceModel::decodeMarker(std::string(std::istreambuf_iterator<char>(
                                                  std::ifstream(root / "v3/installed.json").rdbuf()), {})),
                      EnhanceModel::decodeMarker(currentMarker()));
        } else {
            // Without a move, the root counts as installed only if a current install was there
            // before. The stale marker does not count.
            EXPECT_EQ(EnhanceModel::installedModels(root).has_value(), c.currentAtRoot);
        }
    }
    // No legacy folder: nothing changes.
    EXPECT_FALSE(EnhanceModel::migrateLegacyInstall(base));
}

TEST_F(EnhanceModelFiles, AFailingLegacyMoveThrowsAndKeepsTheLegacyFolder) {
    const stdfs::path base = folder.path();
    writeInstall(base / "Studio");
    // A regular file takes the root's name, so no v3 folder can be placed below it and the move
    // has to fail.
    writeText(base / "Enhance", "a file where the root should be");
    EXPECT_THROW(EnhanceModel::migrateLegacyInstall(base), SystemFailure);
    // The legacy install is still complete, so the move can be tried again once the obstacle is
    // gone.
    EXPECT_TRUE(EnhanceModel::installedModels(base / "Studio"));
}

TEST_F(EnhanceModelFiles, RemoveDeletesTheRootAndSucceedsWithoutOne) {
    // The root was never created, and removing nothing counts as success.
    EXPECT_NO_THROW(EnhanceModel::remove(root));
    writeInstall(root);
    // An unfinished download lives under the root too and goes with it.
    writeText(root / "v3-download" / "partial", "x");
    EnhanceModel::remove(root);
    EXPECT_FALSE(stdfs::exists(root));
}

TEST_F(EnhanceModelFiles, InstalledSizeCountsAllocatedBlocksOfHiddenAndSparseFiles) {
    EXPECT_EQ(EnhanceModel::installedSize(root), 0);
    writeText(root / "v3" / ".hidden", std::string(10'000, 'h'));
    {
        const stdfs::path sparse = root / "v3" / "sparse";
        const int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        // The file becomes 1,000,000,001 bytes long, but the hole before its only byte takes up no
        // blocks. A sum of file lengths would report the gigabyte.
        ASSERT_EQ(::pwrite(fd, "x", 1, 1'000'000'000), 1);  // a gigabyte long, one block used
        ::close(fd);
    }
    ASSERT_EQ(::symlink("/usr", (root / "v3" / "link").c_str()), 0);  // never followed

    std::int64_t expected = 0;
    for (const char* name : {".hidden", "sparse"}) {
        struct stat info;
        ASSERT_EQ(::stat((root / "v3" / name).c_str(), &info), 0);
        // st_blocks counts units of 512 bytes whatever the block size of the file system. With
        // 4,096-byte blocks, the 10,000 bytes of the hidden file take three blocks, so st_blocks
        // is 24 and the sum grows by 12,288. The link and the folders are not part of the expected
        // sum.
        expected += static_cast<std::int64_t>(info.st_blocks) * 512;
    }
    EXPECT_EQ(EnhanceModel::installedSize(root), expected);
    // Checks the test's own premise: on a file system without sparse files the sum would be about
    // a gigabyte, and the comparison above would prove little.
    EXPECT_LT(expected, 1'000'000);
}

TEST(EnhanceModelRelease, ThisBuildHasNoReleaseAndNoService) {
    EXPECT_EQ(EnhanceModel::identity(), "studio-v3-coreml-eabb192");
    // Holds for a build configured without a release table. Such a build has no files to fetch, so
    // the total is zero.
    EXPECT_TRUE(EnhanceModel::files().empty());
    EXPECT_EQ(EnhanceModel::downloadBytes(), 0);
    EXPECT_EQ(EnhanceModel::baseURL(), "");
}

// The table is checked when the build is configured: run that check on tables.
TEST(EnhanceModelRelease, TheBuildRefusesUnsafeTables) {
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("EnhanceReleaseTest-");
    const std::string digest(64, 'a');
    // The size is passed as text, so that a case can hold a negative number or one too large for
    // any integer type here.
    const auto entry = [&](const std::string& path, const std::string& bytes, const std::string& sha) {
        return "{\"path\": \"" + path + "\", \"bytes\": " + bytes + ", \"sha256\": \"" + sha + "\"}";
    };
    // Only the first entry varies. The other three are valid and have 10 bytes each, so they add
    // 30 to the sum of sizes.
    const auto table = [&](const std::string& encoderGraph, const std::string& bytes, const std::string& sha,
                           bool withDecoderSignature = true) {
        std::string files = entry(encoderGraph, bytes, sha) + "," + entry("enc/signature.json", "10", digest) + "," +
                            entry("dec/model.mlxfn", "10", digest);
        if (withDecoderSignature) files += "," + entry("dec/signature.json", "10", digest);
        return "{\"encoder\": \"enc\", \"decoder\": \"dec\", \"files\": [" + files + "]}";
    };
    // The accepted size is the largest possible: 9223372036854775777 + 30 = 9223372036854775807,
    // the maximum of a signed 64-bit integer. One byte more overflows the sum although each size
    // still fits by itself.
    const struct {
        const char* name;
        std::string table;
        bool accepted;
    } cases[] = {
        {"plain", table("enc/model.mlxfn", "9223372036854775777", digest), true},
        {"absolute", table("/enc/model.mlxfn", "1", digest), false},
        {"climbing", table("enc/../model.mlxfn", "1", digest), false},
        {"outside the packages", table("other/model.mlxfn", "1", digest), false},
        {"sum overflows", table("enc/model.mlxfn", "9223372036854775778", digest), false},
        {"size past 64 bits", table("enc/model.mlxfn", "99999999999999999999", digest), false},
        {"negative size", table("enc/model.mlxfn", "-1", digest), false},
        {"upper-case digest", table("enc/model.mlxfn", "1", std::string(64, 'A')), false},
        {"short digest", table("enc/model.mlxfn", "1", std::string(63, 'a')), false},
        {"package without signature", table("enc/model.mlxfn", "1", digest, false), false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const stdfs::path input = folder.path() / "release.json";
        const stdfs::path header = folder.path() / "EnhanceRelease.h";
        // A header left by an earlier case would hide that this run wrote none.
        stdfs::remove(header);
        writeText(input, c.table);
        // Runs the script alone, without configuring a project. The -D definitions must stand
        // before -P, or the script does not see them. The quotes keep spaces in paths together,
        // and cmake must be on the PATH.
        const std::string command = "cmake -DBRINDLECOVE_ENHANCE_RELEASE='" + input.string() +
                                    "' -DENHANCE_RELEASE_HEADER='" + header.string() + "' -P '" +
                                    BRINDLECOVE_SOURCE_DIR "/engines/Enhance/EnhanceRelease.cmake' >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()) == 0, c.accepted);
        // A refused table must leave no header, or a later compile could pick it up.
        EXPECT_EQ(stdfs::exists(header), c.accepted);
    }
}

}  // namespace
}  // namespace bc
