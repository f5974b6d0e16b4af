/*
 * Exercises BufferedWriter against real files in a temporary folder. Small writes gather in
 * memory, while long ranges passed to copy() go round the buffer; fileWrites() counts what reached
 * the file and offset() counts the bytes accepted. Tests that read written bytes back close the
 * writer first, because buffered bytes may not be in the file before that.
 */
#include <gtest/gtest.h>

#include "containers/OpusContainer/BufferedWriter.h"
#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

class BufferedWriterTest : public ::testing::Test {
protected:
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("buffered-writer-test-");
    // Built from folder, so it must stay declared after it; members are initialised in that order.
    std::filesystem::path out = folder.path() / "out.bin";

    std::string contents() { return fs::readFile(out, 64 * MiB); }
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

TEST_F(BufferedWriterTest, FlushesAtFourMebibytes) {
    BufferedWriter writer(out);
    const Bytes piece(4096, 1);
    // 4 MiB is 1,024 pieces of 4,096 bytes, so the loop stops at 1,023 and the next write alone
    // reaches the limit.
    for (std::size_t i = 0; i + 1 < 4 * MiB / piece.size(); ++i) writer.write(piece);
    EXPECT_EQ(writer.fileWrites(), 0u);
    writer.write(piece);
    EXPECT_EQ(writer.fileWrites(), 1u);
    EXPECT_EQ(writer.offset(), std::int64_t(4 * MiB));
    writer.close();
    EXPECT_EQ(contents().size(), 4 * MiB);
}

TEST_F(BufferedWriterTest, CopiesLongRangesAroundTheBuffer) {
    const Bytes source = pattern(21 * MiB, 3);
    BufferedWriter writer(out);
    writer.write(Bytes{9, 9});
    writer.copy(source, 0, 65'535);
    EXPECT_EQ(writer.fileWrites(), 0u);
    // 65,536 bytes is the first length written directly. The 65,537 bytes already buffered must go
    // out before it, or the file would be out of order.
    writer.copy(source, 0, 65'536);
    EXPECT_EQ(writer.fileWrites(), 2u);  // the buffer, then the range
    writer.copy(source, MiB, MiB + 20 * MiB);
    EXPECT_EQ(writer.fileWrites(), 5u);  // 8 + 8 + 4 MiB
    // An empty range adds nothing to the offset.
    writer.copy(source, 5, 5);
    EXPECT_EQ(writer.offset(), std::int64_t(2 + 65'535 + 65'536 + 20 * MiB));
    writer.close();

    const std::string bytes = contents();
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(writer.offset()));
    EXPECT_EQ(bytes.compare(2 + 65'535 + 65'536, 20 * MiB,
                            std::string(reinterpret_cast<const char*>(source.data()) + MiB, 20 * MiB)),
              0);
}

TEST_F(BufferedWriterTest, PatchesInPlaceAndKeepsAppending) {
    BufferedWriter writer(out);
    const Bytes big = pattern(10 * MiB, 1);
    writer.write(big);
    writer.patch(0, Bytes{0xAA, 0xBB});
    // Lands at the end, not after the two patched bytes: patch leaves the append position alone.
    writer.write(Bytes{0xCC});
    EXPECT_EQ(writer.offset(), std::int64_t(10 * MiB + 1));
    writer.close();
    writer.close();  // a second close does nothing
    EXPECT_TRUE(writer.closed());
    const std::string bytes = contents();
    ASSERT_EQ(bytes.size(), 10 * MiB + 1);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[0]), 0xAA);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[1]), 0xBB);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[2]), big[2]);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes.back()), 0xCC);
}

TEST_F(BufferedWriterTest, NeverReplacesAFile) {
    fs::writeNewFile(out, "keep");
    int seen = 0;
    struct Refused {};
    EXPECT_THROW(BufferedWriter(out, [&](int error) {
                     seen = error;
                     throw Refused{};
                 }),
                 Refused);
    EXPECT_EQ(seen, EEXIST);
    // The braces matter: with parentheses this statement would declare a new variable named out.
    EXPECT_THROW(BufferedWriter{out}, SystemFailure);
    EXPECT_EQ(contents(), "keep");
}

}  // namespace
}  // namespace bc
