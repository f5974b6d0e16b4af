/*
 * Checks the SHA-256 functions against known digests in each form they offer: in one call, in
 * pieces through a Sha256 object, and from a file. The same vectors serve the memory and the file
 * tests. The file tests also pin down how often the cancellation callback runs and which errors
 * come out.
 */
#include "platform/crypto/Sha256.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::crypto {
namespace {

namespace stdfs = std::filesystem;

struct Vector {
    std::string message;
    const char* digest;
};

// FIPS 180-2 examples.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    // The span only points into the text, so the string must outlive every use of it.
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256, KnownAnswersOneShotAndIncremental) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.message.substr(0, 20));
        EXPECT_EQ(sha256Hex(bytesOf(v.message)), v.digest);
        EXPECT_EQ(sha256Hex(std::string_view(v.message)), v.digest);
        EXPECT_EQ(toHex(sha256(bytesOf(v.message))), v.digest);

        // Uneven pieces, and finish() starts the next digest afresh.
        Sha256 digest;
        // Leftover state from this first digest would change the one below.
        digest.update("garbage", 7);
        digest.finish();
        for (std::size_t at = 0; at < v.message.size();) {
            // Pieces grow 1, 2, 4, 8 and so on up to 512, then vary between 1 and 997 bytes, so
            // they keep crossing the 64-byte block at different places. "abc" goes in as 1 + 2
            // bytes, and the empty message gets no update at all.
            std::size_t piece = std::min<std::size_t>(v.message.size() - at, 1 + at % 997);
            digest.update(v.message.data() + at, piece);
            at += piece;
        }
        EXPECT_EQ(toHex(digest.finish()), v.digest);
    }
}

TEST(Sha256, ToHexIsLowerCase) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5C};
    EXPECT_EQ(toHex(bytes), "000fa0ff5c");
    EXPECT_EQ(toHex({}), "");
}

class Sha256FileTest : public ::testing::Test {
protected:
    fs::TemporaryFolder folder_ = fs::TemporaryFolder::create("Sha256Test-");
    stdfs::path write(const std::string& name, const std::string& content) {
        stdfs::path path = folder_.path() / name;
        // The unnamed stream closes at the end of this statement, so the content is in the file
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
};

TEST_F(Sha256FileTest, FileDigestsMatchTheVectors) {
    for (const Vector& v : kVectors) EXPECT_EQ(sha256FileHex(write("vector", v.message)), v.digest);
    // Several read chunks.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, which no power-of-two chunk size lines up with, so a
    // repeated or swapped chunk shows in the digest.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 131 % 251);
    EXPECT_EQ(sha256FileHex(write("big", big)), sha256Hex(std::string_view(big)));
}

TEST_F(Sha256FileTest, CancellationIsCheckedPerChunk) {
    const stdfs::path path = write("big", std::string(5 * 1024 * 1024, 'z'));
    int checks = 0;
    sha256FileHex(path, [&] { ++checks; });
    EXPECT_GE(checks, 5);

    checks = 0;
    EXPECT_THROW(sha256FileHex(path,
                               [&] {
                                   // The count must stay at 2: the exception ends the reading and
                                   // reaches the caller.
                                   if (++checks == 2) throw CancellationError();
                               }),
                 CancellationError);
    EXPECT_EQ(checks, 2);
}

TEST_F(Sha256FileTest, MissingFileThrowsWithErrno) {
    try {
        sha256FileHex(folder_.path() / "missing");
        FAIL() << "no failure";
    } catch (const SystemFailure& failure) {
        EXPECT_EQ(failure.code(), ENOENT);
    }
}

}  // namespace
}  // namespace bc::crypto
