// The fast engine on two 60 s stereo windows: one after the other, side by
// side from two threads on the shared compute pool, and as four channels of
// one call, each way three times; prints the median wall times and the
// cores' worth of processor time the first two ways kept busy, to tell
// whether one call leaves cores that a second window could use.

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include "FastPackDigest.h"
#include "engines/DeepFilter/DeepFilterNet3.h"
#include "engines/ModelVault/ModelVault.h"
#include "platform/concurrency/ComputePool.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<float> signal(unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> out(2'880'000);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = 0.2f * static_cast<float>(std::sin(2 * 3.14159265 * 180.0 * static_cast<double>(i) / 48000.0)) + noise(random);
    return out;
}

// Processor time of the whole process, user and system.
double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto of = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const std::filesystem::path pack = std::filesystem::path(BRINDLECOVE_BINARY_DIR) / "resources/Models/fast.pack";
    const bc::DeepFilterNet3 engine(bc::ModelVault::loadArrays(pack, kFastPackDigest), 500);
    const std::vector<float> a0 = signal(1), a1 = signal(2), b0 = signal(3), b1 = signal(4);
    const std::span<const float> first[] = {a0, a1}, second[] = {b0, b1};
    (void)engine.processChannels(first, bc::neverCancelled);  // warm-up
    const std::span<const float> both[] = {a0, a1, b0, b1};
    const auto alone = engine.processChannels(first, bc::neverCancelled);
    const auto alone2 = engine.processChannels(second, bc::neverCancelled);
    const auto together = engine.processChannels(both, bc::neverCancelled);
    std::printf("one_call_bit_identical: %d\n", together[0] == alone[0] && together[1] == alone[1] && together[2] == alone2[0] && together[3] == alone2[1]);
    std::vector<double> serial, paired, serialCores, pairedCores, joined;
    for (int round = 0; round < 3; ++round) {
        auto start = Clock::now();
        double processor = processorSeconds();
        (void)engine.processChannels(first, bc::neverCancelled);
        (void)engine.processChannels(second, bc::neverCancelled);
        serial.push_back(seconds(Clock::now() - start));
        serialCores.push_back((processorSeconds() - processor) / serial.back());
        start = Clock::now();
        processor = processorSeconds();
        std::thread other([&] { (void)engine.processChannels(second, bc::neverCancelled); });
        (void)engine.processChannels(first, bc::neverCancelled);
        other.join();
        paired.push_back(seconds(Clock::now() - start));
        pairedCores.push_back((processorSeconds() - processor) / paired.back());
        start = Clock::now();
        (void)engine.processChannels(both, bc::neverCancelled);
        joined.push_back(seconds(Clock::now() - start));
    }
    std::printf("four_channels_one_call_s: %.3f\n", median(joined));
    std::printf("pool_threads: %zu\n", bc::ComputePool::shared().threads());
    std::printf("two_windows_one_after_another_s: %.3f\n", median(serial));
    std::printf("two_windows_side_by_side_s: %.3f\n", median(paired));
    std::printf("cores_busy_one_after_another: %.2f\n", median(serialCores));
    std::printf("cores_busy_side_by_side: %.2f\n", median(pairedCores));
    std::printf("side_by_side_speedup: %.2f\n", median(serial) / median(paired));
    return 0;
}
