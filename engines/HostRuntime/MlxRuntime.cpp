/*
 * Sets MLX up once per process and once per thread, and hands out the shared stream and lock. In
 * initialise(), the call_once part sets the compile mode and BLAS threads and creates the stream;
 * the thread-local part makes it the calling thread's default. cpuStream(), mlxLock() and
 * blasThreads() call initialise() themselves, so they need no set order.
 */
#include "engines/HostRuntime/MlxRuntime.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include <mlx/compile.h>
#include <mlx/device.h>
#include <mlx/memory.h>

#include "platform/concurrency/ComputePool.h"

namespace bc::mlxrt {

namespace {

constexpr int kMaxBlasThreads = 256;

std::optional<int> parseThreads(std::optional<std::string_view> value) {
    if (!value) {
        return std::nullopt;
    }
    int threads = 0;
    const auto* end = value->data() + value->size();
    const auto [ptr, ec] = std::from_chars(value->data(), end, threads);
    // The whole text must be the number: "4x" stops before the end, and 0 and 257 are out of
    // range.
    if (ec != std::errc() || ptr != end || threads < 1 || threads > kMaxBlasThreads) {
        return std::nullopt;
    }
    return threads;
}

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(value);
}

// OpenBLAS comes in through libmlx's own dependencies (setup links the
// wheel's BLAS to it), so look its controls up at run time.
template <class Function>
Function openblasFunction(const char* name) {
    // Gives null when no loaded library has the symbol; both users test for that.
    return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

void applyBlasThreads() {
    const int threads = blasThreadsSetting(environment("BRINDLECOVE_BLAS_THREADS"), usableCores());
    if (auto set = openblasFunction<void (*)(int)>("openblas_set_num_threads")) {
        set(threads);
    }
}

std::optional<mlx::core::Stream>& sharedStream() {
    static std::optional<mlx::core::Stream> stream;
    return stream;
}

}  // namespace

int blasThreadsSetting(std::optional<std::string_view> brindlecoveValue, unsigned cores) {
    if (auto threads = parseThreads(brindlecoveValue)) {
        // Clamping the cores first keeps the cast in range: a setting of 8 gives 4 on 4 cores, and
        // 1 when cores is 0.
        return std::min(*threads, static_cast<int>(std::clamp(cores, 1u, static_cast<unsigned>(kMaxBlasThreads))));
    }
    return 1;
}

void initialise() {
    static std::once_flag once;
    std::call_once(once, [] {
        mlx::core::set_compile_mode(mlx::core::CompileMode::no_fuse);
        applyBlasThreads();
        sharedStream() = mlx::core::new_thread_unsafe_stream(mlx::core::Device::cpu);
    });
    // call_once runs its body on one thread only, so each thread still has to adopt the shared
    // stream itself.
    thread_local bool threadReady = false;
    if (!threadReady) {
        mlx::core::set_default_device(mlx::core::Device::cpu);
        mlx::core::set_default_stream(*sharedStream());
        // Set last, so that a throw above makes the thread's next call try again.
        threadReady = true;
    }
}

mlx::core::Stream cpuStream() {
    initialise();
    return *sharedStream();
}

// Recursive because a thread already holding the lock can fail inside withErrorScope(), whose
// settling takes it again.
std::recursive_mutex& mlxLock() {
    initialise();
    static std::recursive_mutex lock;
    return lock;
}

int blasThreads() {
    initialise();
    auto get = openblasFunction<int (*)()>("openblas_get_num_threads");
    return get ? get() : 0;
}

namespace detail {

void settleAfterFailure() noexcept {
    try {
        std::lock_guard lock(mlxLock());
        mlx::core::synchronize(cpuStream());
    } catch (...) {
        // The stale error itself, rethrown by the wait: dropped on purpose.
    }
}

}  // namespace detail

void synchroniseAndClearCache() {
    withErrorScope("synchroniseAndClearCache", [] {
        std::lock_guard lock(mlxLock());
        mlx::core::synchronize(cpuStream());
        mlx::core::clear_cache();
    });
}

}  // namespace bc::mlxrt
