/*
 * Loads hand-built safetensors images from memory and checks what comes out. Valid images must
 * give the exact values, also when the lazy arrays are evaluated later on several threads. Damaged
 * images must end in MlxError, and random mutations go through the same entry function that the
 * fuzzer uses. Most of the images start from one small set of sample tensors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "ArrayTesting.h"
#include "SafetensorsImage.h"
#include "engines/HostRuntime/MlxRuntime.h"

// Declared by hand because the fuzz entry has no header; the C linkage must match its definition
// for the linker to find it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace bc {
namespace {

using testing::bytesOf;
using testing::readBack;
using testing::safetensorsImage;
using testing::TensorBytes;

// One tensor for each of several element types, plus one with a zero dimension, whose start and
// end offsets are equal.
std::vector<TensorBytes> sampleTensors() {
    return {
        {"encoder.weight", "F32", {2, 3}, bytesOf(std::vector<float>{1.5f, -2.0f, 0.25f, 3.0f, 1e-3f, -7.0f})},
        {"steps", "I32", {4}, bytesOf(std::vector<std::int32_t>{-1, 0, 7, 1 << 30})},
        {"half", "F16", {2}, bytesOf(std::vector<std::uint16_t>{0x3C00, 0xC000})},  // 1.0, -2.0
        {"mask", "U8", {3}, {0, 1, 255}},
        {"empty", "F32", {0, 4}, {}},
    };
}

TEST(SafetensorsFromMemory, LoadsArraysAndMetadata) {
    // Padding spaces count towards the header length, so the data begins 5 bytes later in the
    // second pass and every value must still be found.
    for (std::size_t padding : {0u, 5u}) {
        auto contents = mlxrt::loadSafetensorsFromMemory(
            safetensorsImage(sampleTensors(), {{"format", "mlx"}, {"version", "3"}}, padding));
        ASSERT_EQ(contents.arrays.size(), 5u);
        EXPECT_EQ(contents.metadata.at("format"), "mlx");
        EXPECT_EQ(contents.metadata.at("version"), "3");

        const auto& weight = contents.arrays.at("encoder.weight");
        EXPECT_EQ(weight.dtype(), mlx::core::float32);
        EXPECT_EQ(weight.shape(), (mlx::core::Shape{2, 3}));
        EXPECT_EQ(readBack(weight), (std::vector<float>{1.5f, -2.0f, 0.25f, 3.0f, 1e-3f, -7.0f}));
        EXPECT_EQ(readBack<std::int32_t>(contents.arrays.at("steps")), (std::vector<std::int32_t>{-1, 0, 7, 1 << 30}));
        // Converted to float32 first, because readBack returns floats unless told otherwise.
        EXPECT_EQ(readBack(mlx::core::astype(contents.arrays.at("half"), mlx::core::float32)),
                  (std::vector<float>{1.0f, -2.0f}));
        EXPECT_EQ(readBack<std::uint8_t>(contents.arrays.at("mask")), (std::vector<std::uint8_t>{0, 1, 255}));
        EXPECT_EQ(contents.arrays.at("empty").size(), 0u);
    }
}

// The arrays are read when evaluated, long after the call and on other
// threads; the reader's own copy of the bytes keeps them valid.
TEST(SafetensorsFromMemory, LazyReadsFromOtherThreadsStayValid) {
    std::vector<TensorBytes> tensors;
    std::vector<std::vector<float>> expected;
    for (int i = 0; i < 6; ++i) {
        // The sizes cycle through 65536, 131072 and 262144 floats, each with its own seed, so a
        // read from the wrong offset would show up as wrong values.
        expected.push_back(testing::randomFloats(std::size_t(1) << (16 + i % 3), 10 + i));
        tensors.push_back({"t" + std::to_string(i), "F32", {std::int64_t(expected.back().size())},
                           bytesOf(expected.back())});
    }
    auto image = safetensorsImage(tensors);
    auto contents = mlxrt::loadSafetensorsFromMemory(std::move(image));
    image.assign(image.size(), 0);

    std::vector<std::vector<float>> results(tensors.size());
    std::vector<std::string> failures(tensors.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own slot of results and failures, so these need no lock.
        threads.emplace_back([&, i] {
            try {
                // The multiplication gives each thread a new array of its own to evaluate, with
                // the loaded one as its input.
                results[i] = readBack(contents.arrays.at("t" + std::to_string(i)) * 1.0f);
            } catch (const std::exception& e) {
                // An exception leaving a thread function would end the whole process, so its text
                // is kept and checked after the join.
                failures[i] = e.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < tensors.size(); ++i) {
        EXPECT_EQ(failures[i], "") << "tensor " << i;
        EXPECT_EQ(results[i], expected[i]) << "tensor " << i;
    }
}

TEST(SafetensorsFromMemory, DamagedImagesGiveMlxError) {
    const auto good = safetensorsImage(sampleTensors());
    std::uint64_t headerLength = 0;
    std::memcpy(&headerLength, good.data(), sizeof headerLength);  // little-endian, as the host
    auto truncated = [&](std::size_t keep) { return std::vector<std::uint8_t>(good.begin(), good.begin() + keep); };
    // Declares the correct length and appends 8 zero bytes of data by default, so that only the
    // JSON itself is at fault.
    auto header = [](const std::string& json, std::size_t dataBytes = 8) {
        return testing::imageWithHeader(json, std::vector<std::uint8_t>(dataBytes, 0), json.size());
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
    };
    // Several entries look valid to careless arithmetic. 4294967298 is 2^32 + 2 and becomes 2 when
    // cut to 32 bits, which would fit the 8 data bytes; 2.5 would do the same if rounded down.
    // 65536 to the fourth power is 2^64, which wraps to 0 and would match the empty span [0, 0]. A
    // shape of [3] needs 12 bytes but its offsets cover only 8.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"shorter than the length field", truncated(7)},
        {"header cut off", truncated(8 + headerLength / 2)},
        {"data cut off", truncated(good.size() - 1)},
        {"length beyond the image", testing::imageWithHeader("{}", {}, 1000)},
        {"huge length", testing::imageWithHeader("{}", {}, std::numeric_limits<std::uint64_t>::max())},
        {"not JSON", header("{\"a\": {\"dtype\": \"F32\", ")},
        {"JSON array", header("[1, 2, 3]")},
        {"offsets beyond the data", header(R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[100,108]}})")},
        {"offsets reversed", header(R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})")},
        {"size disagrees with shape", header(R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})")},
        {"unknown dtype", header(R"({"a":{"dtype":"F99","shape":[2],"data_offsets":[0,8]}})")},
        {"negative dimension", header(R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})")},
        {"dimension beyond 32 bits",
         header(R"({"a":{"dtype":"F32","shape":[4294967298],"data_offsets":[0,8]}})")},
        {"element count overflowing",
         header(R"({"a":{"dtype":"F32","shape":[65536,65536,65536,65536],"data_offsets":[0,0]}})")},
        {"fractional dimension", header(R"({"a":{"dtype":"F32","shape":[2.5],"data_offsets":[0,8]}})")},
        {"missing offsets", header(R"({"a":{"dtype":"F32","shape":[2]}})")},
    };
    for (const auto& c : cases) {
        try {
            auto contents = mlxrt::loadSafetensorsFromMemory(c.image);
            for (auto& [name, array] : contents.arrays) {
                // Evaluated under another operation name on purpose of the check below: an error
                // raised only here is labelled "evaluate", whereas the test wants
                // "[loadSafetensors]", so the image has to be refused during loading.
                mlxrt::withErrorScope("evaluate", [&] { readBack(array); });
            }
            // Unlike FAIL, this does not leave the function, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const mlxrt::MlxError& error) {
            EXPECT_NE(std::string(error.what()).find("[loadSafetensors]"), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

// Replays mutations of a valid image through the fuzz entry.
TEST(SafetensorsFromMemory, MutatedImagesNeverCrash) {
    const auto good = safetensorsImage(sampleTensors(), {{"format", "mlx"}});
    // A fixed seed makes every run replay the same 400 images, so a failure can be repeated.
    std::mt19937 generator(2024);
    for (int round = 0; round < 400; ++round) {
        auto image = good;
        const int edits = 1 + int(generator() % 4);
        for (int e = 0; e < edits; ++e) {
            const auto position = generator() % image.size();
            switch (generator() % 4) {
                case 0: image[position] = std::uint8_t(generator()); break;
                case 1: image.resize(position); break;
                // Writes a character that has meaning in JSON, which is more likely to get past
                // the parser than a random byte. The modulus 19 is the string's length without its
                // terminator.
                case 2: image[position] = std::uint8_t("0123456789-[]{},:\"e"[generator() % 19]); break;
                default: image.insert(image.begin() + position, std::uint8_t(generator())); break;
            }
            // Cutting at position 0 leaves nothing, and the next edit would then take a remainder
            // by zero. The empty image is still passed on below.
            if (image.empty()) {
                break;
            }
        }
        // The entry swallows MlxError only, so any other exception comes out here and fails the
        // test.
        LLVMFuzzerTestOneInput(image.data(), image.size());
    }
}

}  // namespace
}  // namespace bc
