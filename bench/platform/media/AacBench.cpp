// The m4a export's AAC encode: 60 s of stereo through the one encoder (on
// the caller and on a thread of its own beside it) against the segmented
// encoder on the shared compute pool and on a pool of one thread (its cost of
// encoding every segment's lead-in). Also the wait after the last samples when
// they arrive at a renderer's pace, which is what an export pays at its end.
//
//   platform_media_aac_bench [seconds]   (default 60)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "platform/concurrency/ComputePool.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AacFileWriter.h"
#include "platform/media/BackgroundAacWriter.h"
#include "platform/media/ParallelAacWriter.h"

namespace {

using Planar = std::vector<std::vector<float>>;
using Clock = std::chrono::steady_clock;
constexpr int kRate = 48000;
constexpr int kBitRate = 192000;
constexpr std::size_t kBlock = 48000;  // the export's mixing block

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the whole process, user and system: on a busy machine the
// encoders' work is measured by this better than by the wall clock.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Speech-like: voiced stretches of a few harmonics under a syllable envelope,
// pauses, a little noise.
Planar speechLike(std::size_t frames) {
    std::mt19937 generator(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Planar planar(2, std::vector<float>(frames));
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double syllable = std::max(0.0, std::sin(2 * M_PI * 3.7 * t)) * (std::fmod(t, 4.0) < 3.2 ? 1.0 : 0.0);
        const double pitch = 2 * M_PI * (130 + 20 * std::sin(2 * M_PI * 0.7 * t)) * t;
        double voiced = 0;
        for (int h = 1; h <= 8; ++h) voiced += std::sin(h * pitch) / h;
        const float v = static_cast<float>(0.15 * syllable * voiced);
        planar[0][i] = v + 0.003f * normal(generator);
        planar[1][i] = 0.8f * v + 0.003f * normal(generator);
    }
    return planar;
}

Planar blockAt(const Planar& all, std::size_t at) {
    const std::size_t n = std::min(kBlock, all[0].size() - at);
    Planar block;
    for (const auto& channel : all) block.emplace_back(channel.begin() + static_cast<std::ptrdiff_t>(at),
                                                       channel.begin() + static_cast<std::ptrdiff_t>(at + n));
    return block;
}

double serialOnCaller(const Planar& samples, const std::filesystem::path& path) {
    const auto start = Clock::now();
    bc::media::AacFileWriter writer(path, 2, kRate, kBitRate);
    for (std::size_t at = 0; at < samples[0].size(); at += kBlock) {
        const Planar block = blockAt(samples, at);
        writer.write({block[0], block[1]});
    }
    writer.close();
    return secondsSince(start);
}

// Feeds blocks, optionally at `pace` seconds per second of audio (0: at once);
// gives the whole time and the wait in close().
template <class Writer, class... Pool>
std::pair<double, double> fed(const Planar& samples, const std::filesystem::path& path, double pace, Pool&... pool) {
    const auto start = Clock::now();
    Writer writer(path, 2, kRate, kBitRate, pool...);
    for (std::size_t at = 0; at < samples[0].size(); at += kBlock) {
        if (pace > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(pace * static_cast<double>(at) / kRate));
        writer.write(blockAt(samples, at));
    }
    const auto closing = Clock::now();
    writer.close();
    return {secondsSince(start), secondsSince(closing)};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    const Planar samples = speechLike(frames);
    const auto folder = bc::fs::TemporaryFolder::create("aac-bench-");
    auto& shared = bc::ComputePool::shared();
    bc::ComputePool one(1);
    int run = 0;
    const auto next = [&] { return folder.path() / ("out-" + std::to_string(run++) + ".m4a"); };

    std::printf("AAC encode of %.0f s stereo at 48 kHz, %d kbit/s; compute pool %zu threads; segments of %lld frames, lead-in %lld\n",
                seconds, kBitRate / 1000, shared.threads(), static_cast<long long>(bc::media::ParallelAacWriter::kSegmentFrames),
                static_cast<long long>(bc::media::ParallelAacWriter::kPreRollFrames));
    double cpu = cpuSeconds();
    const auto cpuSince = [&] {
        const double now = cpuSeconds(), spent = now - cpu;
        cpu = now;
        return spent;
    };
    const double serial = serialOnCaller(samples, next());
    const double serialCpu = cpuSince();
    const double background = fed<bc::media::BackgroundAacWriter>(samples, next(), 0).first;
    const double backgroundCpu = cpuSince();
    const double parallelOne = fed<bc::media::ParallelAacWriter>(samples, next(), 0, one).first;
    const double parallelOneCpu = cpuSince();
    const double parallel = fed<bc::media::ParallelAacWriter>(samples, next(), 0, shared).first;
    const double parallelCpu = cpuSince();
    std::printf("one encoder on the caller      %7.3f s  %6.1fx real time  cpu %.3f s\n", serial, seconds / serial, serialCpu);
    std::printf("one encoder on its own thread  %7.3f s  %6.1fx real time  cpu %.3f s\n", background, seconds / background, backgroundCpu);
    std::printf("segments, pool of 1 thread     %7.3f s  %6.1fx real time  cpu %.3f s\n", parallelOne, seconds / parallelOne,
                parallelOneCpu);
    std::printf("segments, shared pool          %7.3f s  %6.1fx real time  cpu %.3f s\n", parallel, seconds / parallel, parallelCpu);
    std::printf("segmented writer against one encoder on the same audio: %.3f s against %.3f s (%.2fx the speed), cpu %.3f s "
                "against %.3f s (%.2fx)\n",
                parallel, serial, serial / parallel, parallelCpu, serialCpu, parallelCpu / serialCpu);

    // Samples arriving as the export's mix makes them (about 100x real time).
    constexpr double kPace = 0.01;
    const auto [backgroundFed, backgroundTail] = fed<bc::media::BackgroundAacWriter>(samples, next(), kPace);
    const auto [parallelFed, parallelTail] = fed<bc::media::ParallelAacWriter>(samples, next(), kPace, shared);
    std::printf("fed at 100x real time: one encoder %.3f s (close waits %.3f s), segments %.3f s (close waits %.3f s)\n", backgroundFed,
                backgroundTail, parallelFed, parallelTail);
    return 0;
}
