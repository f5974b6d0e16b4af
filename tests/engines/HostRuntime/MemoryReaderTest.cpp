/*
 * Exercises MemoryReader over byte patterns whose values follow from their offsets, so the bytes
 * returned show where a read took place. One test walks a single reader through its sequential
 * position, its limits and its positioned reads, each step relying on where the last one left the
 * position. The other mixes both kinds of read across threads.
 */
#include "engines/HostRuntime/MemoryReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

namespace bc {
namespace {

// Byte i holds i modulo 256, as the counter wraps.
std::vector<std::uint8_t> counting(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t(0));
    return bytes;
}

TEST(MemoryReader, SequentialReadsSeeksAndBounds) {
    mlxrt::MemoryReader reader(counting(10), "test bytes");
    EXPECT_EQ(reader.label(), "test bytes");
    EXPECT_TRUE(reader.is_open());
    char out[4] = {};
    reader.read(out, 3);
    EXPECT_EQ(reader.tell(), 3u);
    EXPECT_EQ(out[2], 2);
    // Two before the end of ten bytes is 8; one further is 9, the last byte, and reading it leaves
    // the position at 10.
    reader.seek(-2, std::ios_base::end);
    EXPECT_EQ(reader.tell(), 8u);
    reader.seek(1, std::ios_base::cur);
    reader.read(out, 1);
    EXPECT_EQ(out[0], 9);
    reader.read(out, 0);  // at the end: nothing to read is fine
    EXPECT_THROW(reader.read(out, 1), std::out_of_range);
    EXPECT_THROW(reader.seek(-11, std::ios_base::end), std::out_of_range);
    EXPECT_THROW(reader.seek(11), std::out_of_range);
    // Adding this to the current position 10 would overflow a signed 64-bit integer.
    EXPECT_THROW(reader.seek(std::numeric_limits<std::int64_t>::max(), std::ios_base::cur), std::out_of_range);
    EXPECT_THROW(reader.seek(std::numeric_limits<std::int64_t>::min(), std::ios_base::cur), std::out_of_range);
    // The refused reads and seeks above left the position alone.
    EXPECT_EQ(reader.tell(), 10u);
    EXPECT_THROW(reader.read(out, 4, 7), std::out_of_range);
    // Offset plus length wraps round to 0 here and in the next check, so a bounds test on the
    // plain sum would let them through.
    EXPECT_THROW(reader.read(out, 1, std::numeric_limits<std::size_t>::max()), std::out_of_range);
    EXPECT_THROW(reader.read(out, std::numeric_limits<std::size_t>::max(), 1), std::out_of_range);
    // Offset 6 plus 4 ends exactly at the size, which is allowed.
    reader.read(out, 4, 6);
    EXPECT_EQ(out[3], 9);
    EXPECT_EQ(reader.tell(), 10u) << "a positioned read moved the position";
}

// Positioned reads run from MLX's reading threads while the sequential
// position is in use elsewhere; neither may disturb the other.
TEST(MemoryReader, ConcurrentReadsAreIndependent) {
    const auto bytes = counting(1 << 20);
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(bytes);
    mlxrt::MemoryReader reader(shared);
    EXPECT_EQ(reader.size(), bytes.size());
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 generator(t);
            std::vector<char> out(4096);
            for (int i = 0; i < 2000; ++i) {
                const std::size_t n = 1 + generator() % out.size();
                // n is at least 1 and offset stays below size - n, so each read lies within the
                // data.
                const std::size_t offset = generator() % (bytes.size() - n);
                // Only thread 0 uses the sequential position: seek and read are two calls, and
                // another thread seeking between them would change what is read.
                if (t == 0) {
                    reader.seek(std::int64_t(offset));
                    reader.read(out.data(), n);
                } else {
                    reader.read(out.data(), n, offset);
                }
                if (std::memcmp(out.data(), bytes.data() + offset, n) != 0) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        // The threads use locals of this test by reference, so they must finish before it returns.
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace bc
