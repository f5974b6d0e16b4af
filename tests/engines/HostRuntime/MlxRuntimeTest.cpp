/*
 * Exercises the MLX wrapper: start-up, the BLAS thread cap, compile mode, error translation and
 * memory figures. The tests call initialise() before using MLX arrays, because it fixes
 * process-wide settings such as the default device. Library failures are provoked inside
 * withErrorScope, which turns them into MlxError, while evaluations that share the runtime hold
 * mlxLock(). Environment and compile-mode changes are process-wide too, so the test that makes
 * them also puts them back.
 */
#include "engines/HostRuntime/MlxRuntime.h"
#include "platform/concurrency/ComputePool.h"

#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <mlx/compile.h>
#include <mlx/device.h>
#include <mlx/io.h>
#include <mlx/ops.h>

#include "ArrayTesting.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

using mlx::core::array;
using testing::readBack;

// Four threads call initialise() at once and a fifth call follows, so both concurrent and repeated
// calls must be harmless.
TEST(MlxRuntime, InitialiseIsIdempotentAndSelectsTheCpuEverywhere) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] { mlxrt::initialise(); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    mlxrt::initialise();
    EXPECT_EQ(mlx::core::default_device(), mlx::core::Device::cpu);
    EXPECT_FALSE(mlx::core::is_available(mlx::core::Device::gpu));
    bool cpuOnOtherThread = false;
    // A new thread that never called initialise() must see the CPU as well, which a per-thread
    // default would not give. The join comes before the flag is read, so there is no race on it.
    std::thread([&] { cpuOnOtherThread = mlx::core::default_device() == mlx::core::Device::cpu; }).join();
    EXPECT_TRUE(cpuOnOtherThread);
}

TEST(MlxRuntime, BlasThreadsSetting) {
    // One thread unless our own setting asks for more, never more than the
    // usable cores; OpenBLAS's and OpenMP's variables do not count.
    struct Case {
        std::optional<std::string_view> own;
        unsigned cores;
        int expected;
    };
    // A valid request is cut to the core count: "12" on 4 cores gives 4. Unusable text falls back
    // to 1 instead of being clamped: "257" on 300 cores gives 1 although "256" gives 256, and
    // "4x", "-1" and a number too long for an integer do the same. Zero cores still yields one
    // thread.
    const Case cases[] = {
        {std::nullopt, 4, 1}, {std::nullopt, 32, 1}, {std::nullopt, 0, 1}, {"3", 32, 3},
        {"12", 4, 4},         {"0", 16, 1},          {"-1", 6, 1},          {"4x", 6, 1},
        {"", 6, 1},           {"257", 300, 1},       {"256", 300, 256},     {"2", 0, 1},
        {"99999999999999999999", 2, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mlxrt::blasThreadsSetting(c.own, c.cores), c.expected)
            << (c.own ? std::string(*c.own) : "-") << " on " << c.cores;
    }
}

// Asks the dynamic linker for the objects mapped into this process right now, so libraries loaded
// at run time are listed too. The lambda captures nothing because the C interface takes a plain
// function pointer; the vector travels through the void pointer.
std::vector<std::string> loadedLibraries() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name ? info->dlpi_name : "");
            // Zero tells dl_iterate_phdr to carry on; any other value would end the walk early.
            return 0;
        },
        &names);
    return names;
}

// The wheel's BLAS name must lead to the multi-threaded OpenBLAS, and the
// thread cap from the settings must be in force.
TEST(MlxRuntime, MlxLoadsThePthreadOpenBlasWithTheThreadCap) {
    mlxrt::initialise();
    std::string wheelBlas;
    std::string openblas;
    for (const auto& name : loadedLibraries()) {
        const auto file = std::filesystem::path(name).filename().string();
        // The wheel's library is recognised by its path and OpenBLAS by its file name prefix. Both
        // are resolved through symbolic links, since the name alone does not tell which build it
        // leads to.
        if (name.find("mlx_cpu.libs/libblas") != std::string::npos) {
            wheelBlas = std::filesystem::canonical(name).string();
        }
        if (file.rfind("libopenblas", 0) == 0) {
            openblas = std::filesystem::canonical(name).string();
        }
    }
    EXPECT_NE(wheelBlas.find("openblas-pthread"), std::string::npos) << "wheel BLAS is " << wheelBlas;
    EXPECT_NE(openblas.find("openblas-pthread"), std::string::npos) << "OpenBLAS is " << openblas;

    // Keeps an unset variable (nullopt) apart from one set to an empty string. The view points
    // into the environment, so it is good only while the variable is left unchanged.
    auto value = [](const char* name) -> std::optional<std::string_view> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string_view>(v) : std::nullopt;
    };
    EXPECT_EQ(mlxrt::blasThreads(), mlxrt::blasThreadsSetting(value("BRINDLECOVE_BLAS_THREADS"), usableCores()));
}

// A chain of elementwise operations, exp(2x + 1) * 3 - sin(x), which is the kind of graph that
// compile() can fuse into one kernel.
std::vector<array> smoothStep(const std::vector<array>& inputs) {
    const auto& x = inputs[0];
    return {mlx::core::exp(x * 2.0f + 1.0f) * 3.0f - mlx::core::sin(x)};
}

// The same graph again: compile() caches by function, so the control needs
// a function of its own.
std::vector<array> smoothStepAgain(const std::vector<array>& inputs) { return smoothStep(inputs); }

// Fusion on the CPU writes generated source and a shared object under
// $TMPDIR; without fusion that folder stays empty. The second half, with
// fusion switched on, shows the probe would notice.
TEST(MlxRuntime, CompileRunsWithoutGeneratingCode) {
    mlxrt::initialise();
    auto scratch = fs::TemporaryFolder::create("mlx-compile-");
    const char* previous = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = previous ? previous : "";
    ::setenv("TMPDIR", scratch.path().c_str(), 1);

    const auto input = testing::toArray(testing::randomFloats(64, 5), {8, 8});
    const auto expected = readBack(smoothStep({input})[0]);
    // Compiled under the mode already in force. The values are compared exactly, since without
    // fusion the same operations run one by one.
    auto compiled = mlx::core::compile(smoothStep);
    EXPECT_EQ(readBack(compiled({input})[0]), expected);
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));

    // The control run: the same input with fusion on must leave files in the scratch folder,
    // otherwise the emptiness check above would prove nothing.
    mlx::core::set_compile_mode(mlx::core::CompileMode::enabled);
    auto fused = mlx::core::compile(smoothStepAgain);
    const auto fusedResult = readBack(fused({input})[0]);
    // The compile mode is global, so no_fuse is put back before anything else is compiled.
    mlx::core::set_compile_mode(mlx::core::CompileMode::no_fuse);
    ASSERT_EQ(fusedResult.size(), expected.size());
    EXPECT_FALSE(std::filesystem::is_empty(scratch.path())) << "the probe did not see fused code";

    // A variable that was unset before is removed again, not left behind as an empty string.
    if (previous) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

// The inner dimensions 3 and 4 do not match, so matmul throws. The resulting error must carry the
// operation name, the prefix "[multiply weights] " and the library's own text as its detail.
TEST(MlxErrorScope, TurnsLibraryFailuresIntoMlxError) {
    mlxrt::initialise();
    try {
        mlxrt::withErrorScope("multiply weights", [] {
            return mlx::core::matmul(mlx::core::ones({2, 3}), mlx::core::ones({4, 5}));
        });
        FAIL() << "mismatched shapes were accepted";
    } catch (const mlxrt::MlxError& error) {
        EXPECT_EQ(error.operation(), "multiply weights");
        EXPECT_EQ(std::string(error.what()).rfind("[multiply weights] ", 0), 0u) << error.what();
        EXPECT_NE(error.detail().find("matmul"), std::string::npos) << error.detail();
        EXPECT_EQ(error.description(), error.what());
    }
    EXPECT_THROW(mlxrt::withErrorScope("reshape", [] { return mlx::core::reshape(mlx::core::ones({6}), {4}); }),
                 mlxrt::MlxError);
    // Running out of memory is translated like a library error, so callers need to catch only one
    // type.
    EXPECT_THROW(mlxrt::withErrorScope("allocate", []() -> int { throw std::bad_alloc(); }), mlxrt::MlxError);
}

// Fails every positioned read, as a vanished source would; the header is read
// sequentially and succeeds.
class FailingReader : public mlxrt::MemoryReader {
public:
    using MemoryReader::MemoryReader;
    // The sequential read still goes to the base class, so loading gets through the header and the
    // failure is put off until the tensor data is needed.
    void read(char* data, std::size_t n) override { MemoryReader::read(data, n); }
    void read(char*, std::size_t, std::size_t) override { throw std::runtime_error("source vanished"); }
};

// An evaluation that fails on MLX's own threads reaches the caller; the
// error it leaves stored on the stream must not fail the next evaluation.
TEST(MlxErrorScope, EvaluationFailuresLeaveNoStaleErrorBehind) {
    mlxrt::initialise();
    const std::string header = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
    std::vector<std::uint8_t> image(8);
    // Only the lowest of the eight length bytes is filled in, which works while the header is
    // shorter than 256 bytes; this one has 54. With 8 data bytes the image is 70 bytes long.
    image[0] = std::uint8_t(header.size());
    image.insert(image.end(), header.begin(), header.end());
    image.resize(image.size() + 8);
    for (int round = 0; round < 100; ++round) {
        auto reader = std::make_shared<FailingReader>(image);
        try {
            // Loading builds lazy arrays, so the failing read happens inside eval. Both steps sit
            // in one scope and under one lock, which is released when the lambda ends or throws.
            mlxrt::withErrorScope("evaluate weights", [&] {
                std::lock_guard lock(mlxrt::mlxLock());
                auto loaded = mlx::core::load_safetensors(reader, mlxrt::cpuStream());
                mlx::core::eval(loaded.first.at("a") * 2.0f + 1.0f);
            });
            FAIL() << "the failing read went unnoticed";
        } catch (const mlxrt::MlxError& error) {
            EXPECT_NE(std::string(error.what()).find("source vanished"), std::string::npos) << error.what();
        }
        // This evaluation has nothing to do with the reader, so an exception here could only be
        // left over from the failure above. The hundred rounds give an error that depends on
        // thread timing many chances to show up.
        std::lock_guard lock(mlxrt::mlxLock());
        ASSERT_NO_THROW(mlx::core::eval(mlx::core::ones({3}) + 1.0f)) << "round " << round;
    }
}

// The scope must be transparent to everything but library failures: values, void and references
// come back as they are, and the project's own exceptions keep their type and fields.
TEST(MlxErrorScope, PassesResultsOwnFailuresAndCancellationThrough) {
    EXPECT_EQ(mlxrt::withErrorScope("sum", [] { return 41 + 1; }), 42);
    int calls = 0;
    mlxrt::withErrorScope("count", [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    std::string text = "kept";
    // The explicit return type matters: without it the lambda would return a copy, and the address
    // check below would fail.
    std::string& same = mlxrt::withErrorScope("ref", [&]() -> std::string& { return text; });
    EXPECT_EQ(&same, &text);

    EXPECT_THROW(mlxrt::withErrorScope("cancel", [] { throw CancellationError(); }), CancellationError);
    try {
        mlxrt::withErrorScope("own", [] { throw SystemFailure("disk full", 28); });
        FAIL();
    } catch (const SystemFailure& failure) {
        EXPECT_EQ(failure.code(), 28);
        EXPECT_EQ(failure.description(), "disk full");
    }
}

TEST(MlxMemory, FiguresFollowBuffersAndTheCacheEmpties) {
    mlxrt::initialise();
    const std::size_t bytes = 4 << 20;
    const auto before = mlxrt::activeMemoryBytes();
    {
        // Creating the array allocates no data yet; eval does. 4194304 bytes are 1048576 floats,
        // so active memory must grow by at least 4 MiB.
        auto big = mlx::core::ones({int(bytes / sizeof(float))});
        std::lock_guard lock(mlxrt::mlxLock());
        mlx::core::eval(big);
        EXPECT_GE(mlxrt::activeMemoryBytes(), before + bytes);
        EXPECT_GE(mlxrt::peakMemoryBytes(), mlxrt::activeMemoryBytes());
    }
    // The array is gone, but its buffer is expected to stay in MLX's cache for reuse until the
    // cache is cleared.
    EXPECT_GE(mlxrt::cacheMemoryBytes(), bytes);
    mlxrt::synchroniseAndClearCache();
    EXPECT_EQ(mlxrt::cacheMemoryBytes(), 0u);
    EXPECT_GT(mlxrt::residentMemoryBytes(), bytes);

    // setCacheLimit returns the limit it replaces, so the second call both restores the old one
    // and shows that zero was in force.
    const auto previous = mlxrt::setCacheLimit(0);
    EXPECT_EQ(mlxrt::setCacheLimit(previous), 0u);
    auto small = mlx::core::ones({1024});
    readBack(small);
    mlxrt::clearCache();
    EXPECT_EQ(mlxrt::cacheMemoryBytes(), 0u);
}

}  // namespace
}  // namespace bc
