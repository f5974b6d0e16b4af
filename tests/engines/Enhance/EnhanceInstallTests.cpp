// Installing generated Enhance releases: the happy paths, and damaged or
// hostile downloads that must leave no half install and the old one intact.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <mlx/ops.h>

#include "engines/CompiledModels/CompiledModelWriter.h"
#include "engines/CompiledModels/ModelSignature.h"
#include "engines/Enhance/EnhanceEngine.h"
#include "engines/Enhance/EnhanceFailure.h"
#include "engines/Enhance/EnhanceModel.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"
#include "tools/EnhanceModels/EnhanceModelGenerator.h"

namespace bc {
namespace {

namespace stdfs = std::filesystem;
using tools::EnhanceModelSize;

// A file that is missing or can't be opened reads as an empty string, without an exception.
std::string readAll(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates and rewrites the existing file, so other hard links to it change too and a symbolic
// link is followed. Tests that must avoid this remove the path first. The temporary stream closes
// at the end of the statement, so the bytes can be read back at once.
void writeAll(const stdfs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Every file below `folder` with its bytes.
std::map<std::string, std::string> snapshot(const stdfs::path& folder) {
    // A missing folder gives an empty map, so it can be compared like any other. Empty folders and
    // dangling links leave no entry.
    std::map<std::string, std::string> files;
    if (!stdfs::exists(folder)) return files;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) files[stdfs::relative(entry.path(), folder).string()] = readAll(entry.path());
    return files;
}

// Exceptions of other types pass through to the test. When nothing is thrown, the failure is
// already recorded and the returned kind is one that no caller here expects.
EnhanceFailure::Kind kindOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const EnhanceFailure& failure) {
        return failure.kind();
    }
    ADD_FAILURE() << "no EnhanceFailure";
    return EnhanceFailure::Kind::invalidInput;
}

class EnhanceInstall : public ::testing::Test {
protected:
    // Declared before the two paths, which are built from it in this order.
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("EnhanceInstallTest-");
    stdfs::path root = folder.path() / "Enhance";
    stdfs::path staging = root / "v3-download";

    // An earlier install of another generated release, as the last install left it.
    std::map<std::string, std::string> installEarlier() {
        // The source lies outside the root, so the staging folder stays free for the release of
        // the test itself. The number 7 keeps this release distinct from those numbered 8 to 13
        // below, so a wrongly replaced install shows up in its bytes.
        const stdfs::path earlier = folder.path() / "earlier";
        const auto release = tools::writeEnhanceRelease(earlier, EnhanceModelSize::tiny, 7);
        EnhanceModel::install(release.release, earlier, root);
        return snapshot(root / "v3");
    }

    void expectFailureLeavesEarlierInstall(const EnhanceModel::Release& release,
                                           const std::map<std::string, std::string>& earlier,
                                           const std::function<void()>& expectThrow) {
        // Taken after the caller has altered the download, so the check covers the damaged state:
        // a refused install must neither repair nor delete what was staged. The callback itself
        // asserts which exception comes.
        const auto staged = snapshot(staging);
        expectThrow();
        EXPECT_FALSE(stdfs::exists(root / "v3-installing"));
        EXPECT_EQ(snapshot(root / "v3"), earlier);
        EXPECT_EQ(snapshot(staging), staged);
        (void)release;
    }
};

TEST_F(EnhanceInstall, FreshInstallLinksVerifiedPackagesAndRemovesTheDownload) {
    const auto release = tools::writeEnhanceRelease(staging, EnhanceModelSize::tiny);
    EXPECT_LT(stdfs::file_size(staging / "enhance_encoder.mlxpackage/model.mlxfn"), 1'000'000u);
    // Read before the install, which deletes the staging folder on success.
    const std::string encoderGraph = readAll(staging / "enhance_encoder.mlxpackage/model.mlxfn");
    EnhanceModel::install(release.release, staging, root);

    const auto models = EnhanceModel::installedModels(root);
    ASSERT_TRUE(models);
    EXPECT_EQ(readAll(models->encoder / "model.mlxfn"), encoderGraph);
    EXPECT_TRUE(stdfs::exists(models->decoder / "signature.json"));
    EXPECT_FALSE(stdfs::exists(staging));
    EXPECT_FALSE(stdfs::exists(root / "v3-installing"));
    const auto marker = EnhanceModel::decodeMarker(readAll(root / "v3" / "installed.json"));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->identity, "studio-v3-coreml-eabb192");
    EXPECT_GT(marker->installed, 787'000'000.0);  // after 2025, in seconds since 2001
    EXPECT_NO_THROW(EnhanceEngine(models->encoder, models->decoder));
    EXPECT_GT(EnhanceModel::installedSize(root), 250'000);

    // Damaged later: still looks installed, but the engine refuses the graph.
    std::string graph = readAll(models->decoder / "model.mlxfn");
    // Flips a single bit and keeps the length, so neither the file's presence nor its size gives
    // the damage away.
    graph[graph.size() / 3] ^= 0x01;
    stdfs::remove(models->decoder / "model.mlxfn");  // a new file: the download's link stays intact
    writeAll(models->decoder / "model.mlxfn", graph);
    EXPECT_TRUE(EnhanceModel::installedModels(root));
    EXPECT_EQ(kindOf([&] { EnhanceEngine(models->encoder, models->decoder); }), EnhanceFailure::Kind::modelDamaged);
}

TEST_F(EnhanceInstall, ReplacesAnEarlierInstallInOneStepEvenWhileItIsOpen) {
    installEarlier();
    // The open descriptor stays bound to the old file, whatever later happens to its name.
    const int held = ::open((root / "v3/encoder.mlmodelc/model.mlxfn").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    const std::string heldBytes = readAll(root / "v3/encoder.mlmodelc/model.mlxfn");

    const auto release = tools::writeEnhanceRelease(staging, EnhanceModelSize::tiny, 8);
    const std::string newGraph = readAll(staging / "enhance_encoder.mlxpackage/model.mlxfn");
    EnhanceModel::install(release.release, staging, root);

    EXPECT_EQ(readAll(root / "v3/encoder.mlmodelc/model.mlxfn"), newGraph);
    EXPECT_NE(newGraph, heldBytes);
    // One entry is left: neither the staging folder, the half-built install nor the replaced one
    // may remain beside it.
    EXPECT_EQ(std::vector<stdfs::path>(stdfs::directory_iterator(root), {}), std::vector<stdfs::path>{root / "v3"});
    std::string stillThere(heldBytes.size(), '\0');
    // Had the install written into the old file, this would return new bytes. Replacing the folder
    // leaves the old file alive until its last descriptor closes, so a running engine can go on
    // reading it.
    EXPECT_EQ(::pread(held, stillThere.data(), stillThere.size(), 0), static_cast<ssize_t>(heldBytes.size()));
    EXPECT_EQ(stillThere, heldBytes);
    ::close(held);
}

TEST_F(EnhanceInstall, CancellationBeforeTheDecoderKeepsTheDownloadAndTheEarlierInstall) {
    const auto earlier = installEarlier();
    const auto release = tools::writeEnhanceRelease(staging, EnhanceModelSize::tiny, 9);
    int checks = 0;
    expectFailureLeavesEarlierInstall(release.release, earlier, [&] {
        EXPECT_THROW(EnhanceModel::install(release.release, staging, root,
                                           [&] {
                                               // The first check passes and the second throws, so
                                               // the install stops midway. The exception must
                                               // arrive as a CancellationError, not converted to an
                                               // EnhanceFailure.
                                               if (++checks == 2) throw CancellationError();
                                           }),
                     CancellationError);
    });
}

TEST_F(EnhanceInstall, DamagedDownloadsAreRefusedBeforeTheRuntimeReadsThem) {
    const auto earlier = installEarlier();
    const auto release = tools::writeEnhanceRelease(staging, EnhanceModelSize::tiny, 10);
    const stdfs::path graph = staging / "enhance_decoder.mlxpackage/model.mlxfn";
    const std::string good = readAll(graph);
    // The release table was made from the good files, so it disagrees with each case. The flipped
    // byte keeps the size and shows only in the digest, while the truncated and longer graphs also
    // differ in size. The link points at a path that does not exist.
    const struct {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"one flipped byte", [&] { std::string bad = good; bad[bad.size() / 2] ^= 0x20; writeAll(graph, bad); }},
        {"truncated graph", [&] { writeAll(graph, good.substr(0, good.size() - 1000)); }},
        {"longer graph", [&] { writeAll(graph, good + "x"); }},
        {"graph missing", [&] { stdfs::remove(graph); }},
        {"graph is a link", [&] { stdfs::remove(graph); stdfs::create_symlink(folder.path() / "elsewhere", graph); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        expectFailureLeavesEarlierInstall(release.release, earlier, [&] {
            EXPECT_EQ(kindOf([&] { EnhanceModel::install(release.release, staging, root); }),
                      EnhanceFailure::Kind::modelDamaged);
        });
        // Without the removal, the write after the link case would go through the link and leave
        // it in place. Removing a graph that is already gone is no error.
        stdfs::remove(graph);
        writeAll(graph, good);
    }
    // The same download installs once its bytes are restored, so the refusals have left nothing
    // behind that blocks a retry.
    EXPECT_NO_THROW(EnhanceModel::install(release.release, staging, root));
}

// A hostile release whose table matches its files: the model runtime and the
// engine's contract check must refuse it.
TEST_F(EnhanceInstall, HostilePackagesThatMatchTheirTableAreDamaged) {
    const auto earlier = installEarlier();
    tools::writeEnhanceRelease(staging, EnhanceModelSize::tiny, 11);
    const stdfs::path signaturePath = staging / "enhance_encoder.mlxpackage/signature.json";
    const std::string good = readAll(signaturePath);
    // Replaces the first occurrence only. If the text is absent, the expectation names it before
    // replace throws out_of_range.
    const auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Each signature starts from the good text, so the cases do not build on one another. The
    // 70,000 added spaces are still valid JSON, so only a limit on length can refuse them. The
    // last case puts a digit in front of the digest, making it one too long and no longer that of
    // the graph.
    const struct {
        const char* name;
        std::string signature;
    } cases[] = {
        {"malformed", good.substr(0, good.size() / 2)},
        {"oversized", good + std::string(70'000, ' ')},
        {"unknown type", edited("\"float16\"", "\"float64\"")},
        {"zero dimension", edited("300", "0")},
        {"unlike the graph", edited("1024", "1023")},
        {"digest of another graph", edited("\"sha256\": \"", "\"sha256\": \"0")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(signaturePath, c.signature);
        // Made anew from the altered files, so sizes and digests match and the comparison with the
        // table can't be what refuses the package.
        const auto hostile = tools::releaseOf(staging);
        expectFailureLeavesEarlierInstall(hostile.release, earlier, [&] {
            EXPECT_EQ(kindOf([&] { EnhanceModel::install(hostile.release, staging, root); }),
                      EnhanceFailure::Kind::modelDamaged);
        });
    }
}

TEST_F(EnhanceInstall, AModelUnlikeTheEnhanceContractFailsTheTrialLoad) {
    const auto earlier = installEarlier();
    const auto release = tools::writeEnhanceRelease(staging, EnhanceModelSize::tiny, 12);
    // Replace the decoder by a well-formed model of the wrong output length.
    stdfs::remove_all(staging / "enhance_decoder.mlxpackage");
    // The graph only casts its input and flattens it to 1024 * 68 = 69,632 values. Its signature
    // is written along with it and the table below is made from the result, so everything agrees
    // except the shape the engine expects.
    modelrt::writeCompiledModel(
        staging / "enhance_decoder.mlxpackage",
        [](const std::vector<mlx::core::array>& in) {
            return std::vector<mlx::core::array>{
                mlx::core::reshape(mlx::core::astype(in[0], mlx::core::float32), {1, 1024 * 68})};
        },
        {{"values", {1, 1024, 68}, modelrt::ElementType::float16}}, {"samples"});
    const auto wrong = tools::releaseOf(staging);
    expectFailureLeavesEarlierInstall(wrong.release, earlier, [&] {
        EXPECT_EQ(kindOf([&] { EnhanceModel::install(wrong.release, staging, root); }),
                  EnhanceFailure::Kind::modelDamaged);
    });
}

// Makes a folder immutable for one scope (even root cannot write into it).
class Immutable {
public:
    explicit Immutable(const stdfs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {
        long flags = 0;
        // Reads the flags first and adds one bit, so that the others survive. A failed open, read
        // or write leaves ok_ false, as happens without the needed privilege or on file systems
        // that lack these flags.
        ok_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
              (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
    }
    ~Immutable() {
        long flags = 0;
        // Clears the flag only if the constructor set it. Left in place, it would keep the
        // temporary folder from being deleted.
        if (ok_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

TEST_F(EnhanceInstall, AReadOnlyRootFailsWithTheFileSystemsErrorAndTouchesNothing) {
    const auto earlier = installEarlier();
    // Lies outside the root, so that the download itself is not affected by the lock.
    const stdfs::path outside = folder.path() / "download";
    const auto release = tools::writeEnhanceRelease(outside, EnhanceModelSize::tiny, 13);
    {
        // The flag covers the root's own entries: nothing can be created, renamed or removed
        // directly in it. The scope ends before the checks below, and a skip also runs the
        // destructor.
        Immutable locked(root);
        if (!locked.ok()) GTEST_SKIP() << "this file system cannot make a folder immutable";
        // The cause is the file system and not the download, so it must not be reported as a
        // damaged model.
        EXPECT_THROW(EnhanceModel::install(release.release, outside, root), SystemFailure);
    }
    EXPECT_EQ(snapshot(root / "v3"), earlier);
    EXPECT_FALSE(stdfs::exists(root / "v3-installing"));
    EXPECT_TRUE(stdfs::exists(outside / "enhance_encoder.mlxpackage/model.mlxfn"));
}

TEST_F(EnhanceInstall, ABuildWithoutAReleaseHasNothingToInstall) {
    // This overload takes no release and relies on the one built in. It must fail before it
    // creates anything under the root.
    EXPECT_EQ(kindOf([&] { EnhanceModel::install(staging, root); }), EnhanceFailure::Kind::modelUnavailable);
    EXPECT_FALSE(stdfs::exists(root / "v3-installing"));
}

}  // namespace
}  // namespace bc
