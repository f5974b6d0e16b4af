/*
 * Seals small plaintexts, writes the packs into a temporary folder and opens them again, comparing
 * either the returned bytes or the thrown failure. The digest handed to open is the SHA-256 of the
 * plaintext, not of the sealed file, so two different packs of one plaintext share a digest. The
 * failure cases tell apart a path that is missing, a file that cannot be read, a wrong layout,
 * failed authentication and a wrong checksum. The last tests go one layer up, where the opened
 * bytes are parsed as safetensors and become MLX arrays.
 */
#include "engines/ModelVault/ModelVault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <mlx/ops.h>

#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/ModelVault/SafetensorsImage.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

using Bytes = std::vector<std::uint8_t>;

void writeBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Turns the exception into a value, so that tests can compare it. If open succeeds, the test is
// marked as failed and a made-up failure is returned, which lets the caller finish its comparison.
// Exceptions of other types pass through to GoogleTest.
ModelVaultFailure failureOf(const std::filesystem::path& path, std::string_view digest) {
    try {
        ModelVault::open(path, digest);
    } catch (const ModelVaultFailure& failure) {
        return failure;
    }
    ADD_FAILURE() << "opening " << path << " succeeded";
    return ModelVaultFailure::damaged("<no failure>");
}

class ModelVaultTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so every test gets its own folder and file
    // names can repeat between tests.
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("VaultTest-");
    std::filesystem::path file(std::string_view name) const { return folder.path() / name; }
};

TEST_F(ModelVaultTest, SealThenOpenReturnsThePlaintextAndTwoSealsDiffer) {
    const Bytes plaintext = bytesOf("weights of a model");
    const std::string digest = crypto::sha256Hex(plaintext);
    const Bytes first = ModelVault::seal(plaintext);
    const Bytes second = ModelVault::seal(plaintext);
    // Sealing adds 32 bytes whatever the content: these 18 bytes become 50.
    EXPECT_EQ(first.size(), plaintext.size() + 32);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 4), "BCV1");
    // Sealing is not deterministic, so packs cannot be compared byte for byte to find out whether
    // they hold the same model.
    EXPECT_NE(first, second);
    writeBytes(file("a.pack"), first);
    writeBytes(file("b.pack"), second);
    EXPECT_EQ(ModelVault::open(file("a.pack"), digest), plaintext);
    EXPECT_EQ(ModelVault::open(file("b.pack"), digest), plaintext);
}

TEST_F(ModelVaultTest, RejectsDamagedOrUnexpectedPacks) {
    const Bytes plaintext = bytesOf("x");
    const std::string digest = crypto::sha256Hex(plaintext);
    const Bytes good = ModelVault::seal(plaintext);  // 33 bytes
    ASSERT_EQ(good.size(), 33u);

    Bytes flipped = good;
    // Of the 33 bytes, 16 come before this one and 16 after it.
    flipped[16] ^= 0x01;  // the only ciphertext byte
    Bytes badMagic = good;
    // Makes the magic BCV2 and leaves the other bytes as sealed.
    badMagic[3] = '2';
    Bytes upperDigest(digest.begin(), digest.end());
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A digest made of decimal digits alone would not change in upper case, and the case below
    // would then test nothing.
    ASSERT_NE(upper, digest);

    struct Case {
        const char* name;
        Bytes contents;
        std::string digest;
        ModelVaultFailure expected;
    };
    // The expected texts show which check refuses a pack. The 32-byte pack has the right digest
    // and is still refused, so at least one byte of plaintext is needed. The last three use the
    // intact pack, so only the digest can be at fault; it is compared with regard to case.
    const std::vector<Case> cases = {
        {"empty plaintext sealed (32 bytes)", ModelVault::seal({}), crypto::sha256Hex(Bytes{}),
         ModelVaultFailure::damaged("not a sealed model")},
        {"empty file", {}, digest, ModelVaultFailure::damaged("not a sealed model")},
        {"wrong magic", badMagic, digest, ModelVaultFailure::damaged("not a sealed model")},
        {"flipped ciphertext byte", flipped, digest, ModelVaultFailure::damaged("authentication failed")},
        {"other pack's digest", good, crypto::sha256Hex(bytesOf("y")), ModelVaultFailure::damaged("checksum mismatch")},
        {"upper-case digest", good, upper, ModelVaultFailure::damaged("checksum mismatch")},
        {"empty digest", good, "", ModelVaultFailure::damaged("checksum mismatch")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the stream truncates the file, so a short case keeps no bytes of a longer one
        // before it.
        writeBytes(file("case.pack"), c.contents);
        const ModelVaultFailure failure = failureOf(file("case.pack"), c.digest);
        EXPECT_EQ(failure, c.expected) << failure.what();
    }
    // A 33-byte pack passes the length check and opens.
    writeBytes(file("good.pack"), good);
    EXPECT_EQ(ModelVault::open(file("good.pack"), digest), plaintext);
}

TEST_F(ModelVaultTest, MissingPathsAndDirectories) {
    // The digest 00 matches no file. It does not matter here, because the path fails before any
    // content could be hashed.
    EXPECT_EQ(failureOf(file("absent.pack"), "00"), ModelVaultFailure::missing());
    EXPECT_EQ(failureOf(file("absent/deeper.pack"), "00"), ModelVaultFailure::missing());
    // The link itself exists but its target does not, and that counts as missing too.
    std::filesystem::create_symlink(file("nowhere"), file("dangling.pack"));
    EXPECT_EQ(failureOf(file("dangling.pack"), "00"), ModelVaultFailure::missing());

    std::filesystem::create_directory(file("folder.pack"));
    // A directory exists, so it is reported as damaged rather than missing, with the errno value
    // in the detail.
    const ModelVaultFailure directory = failureOf(file("folder.pack"), "00");
    EXPECT_EQ(directory.kind(), ModelVaultFailure::Kind::damaged);
    EXPECT_EQ(directory.detail(), "unreadable (POSIX " + std::to_string(EISDIR) + ")");

    if (::geteuid() != 0) {  // root reads anything
        writeBytes(file("locked.pack"), ModelVault::seal(bytesOf("x")));
        ::chmod(file("locked.pack").c_str(), 0);
        EXPECT_EQ(failureOf(file("locked.pack"), "00").detail(), "unreadable (POSIX " + std::to_string(EACCES) + ")");
    }
}

TEST_F(ModelVaultTest, RelativePathsAreResolvedAgainstTheWorkingFolder) {
    const Bytes plaintext = bytesOf("relative");
    writeBytes(file("r.pack"), ModelVault::seal(plaintext));
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    // EXPECT rather than ASSERT: after a mismatch the test goes on and still restores the working
    // folder, which the whole process shares.
    EXPECT_EQ(ModelVault::open("r.pack", crypto::sha256Hex(plaintext)), plaintext);
    std::filesystem::current_path(previous);
}

TEST_F(ModelVaultTest, LoadArraysEvaluatesEveryTensor) {
    const Bytes image = testing::safetensorsImage({
        {"a.weight", testing::float32Tensor({2, 3}, {1, 2, 3, 4, 5, 6})},
        {"b", testing::float32Tensor({1}, {-0.5f})},
    });
    writeBytes(file("w.pack"), ModelVault::seal(image));
    auto arrays = ModelVault::loadArrays(file("w.pack"), crypto::sha256Hex(image));
    ASSERT_EQ(arrays.size(), 2u);
    const mlx::core::array& a = arrays.at("a.weight");
    EXPECT_EQ(a.shape(), (mlx::core::Shape{2, 3}));
    EXPECT_EQ(a.dtype(), mlx::core::float32);
    std::lock_guard lock(mlxrt::mlxLock());
    // data() reads the buffer without evaluating the array, so this works only because loadArrays
    // has evaluated it. Index 5 is row 1, column 2 of the 2 by 3 tensor.
    EXPECT_FLOAT_EQ(a.data<float>()[5], 6.0f);
    EXPECT_FLOAT_EQ(arrays.at("b").item<float>(), -0.5f);
}

TEST_F(ModelVaultTest, LoadArraysReportsAMalformedImageAsALibraryError) {
    // Sealed correctly and opened with the right digest, so the vault accepts it and the error
    // comes from parsing the image.
    const Bytes image = bytesOf("this is no safetensors image");
    writeBytes(file("bad.pack"), ModelVault::seal(image));
    EXPECT_THROW(ModelVault::loadArrays(file("bad.pack"), crypto::sha256Hex(image)), mlxrt::MlxError);
    // Vault failures pass through loadArrays unchanged.
    EXPECT_THROW(ModelVault::loadArrays(file("bad.pack"), "0"), ModelVaultFailure);
}

}  // namespace
}  // namespace bc
