// The preview's real-time cost: a 10-minute offline render of a stereo
// recording with all six renditions loaded (seven nodes), in 512-frame render
// calls, switching what is heard once a second, through the real driver and
// mixer. Also the picture's decode cost per 1080p H.264 frame, and the
// mixer's CPU against a plain copy loop of one stereo stream (the headline,
// last; lower is better).
//
// Prints `name: value` lines.

#include "BrindlecoveDirect/Playback/PlaybackAudioDriver.h"
#include "platform/audio/OfflineOutput.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/media/VideoFrameReader.h"
#include "platform/text/Format.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 600;
constexpr std::uint32_t kCallback = 512;
// The time one render call may take before the output runs dry: 512 frames at 48 kHz last about
// 10.67 ms.
constexpr double kPeriodMs = 1000.0 * kCallback / 48000.0;

void print(const char* name, double value, int decimals = 3) {
    std::printf("%s: %s\n", name, bc::formatFixed(value, decimals).c_str());
}

// CPU time of the calling thread alone, so time spent waiting for a processor on a busy machine is
// not counted.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A long recording without the memory: one second of a tone, repeated.
class RepeatingSource final : public bc::AudioBlockSource {
public:
    // Both channels hold the same tone, one radian apart. Each frequency used below is a whole
    // number of hertz, so whole cycles fill the second and the repeats join without a jump.
    RepeatingSource(std::int64_t frames, float frequency) : frames_(frames), second_(2) {
        for (int c = 0; c < 2; ++c) {
            for (int i = 0; i < 48000; ++i) second_[std::size_t(c)].push_back(0.1f * std::sin(6.2831853f * frequency * float(i) / 48000.0f + float(c)));
        }
    }
    std::int64_t frames() const override { return frames_; }
    int channels() const override { return 2; }
    bc::PlanarAudio read(std::int64_t start, std::int64_t end) override {
        bc::PlanarAudio result(2);
        for (int c = 0; c < 2; ++c) {
            auto& out = result[std::size_t(c)];
            out.reserve(std::size_t(end - start));
            for (std::int64_t f = start; f < end;) {
                // Copies in runs that stop at the end of the stored second: read(47000, 49000)
                // takes 1000 samples from 47000, then 1000 from 0. `start` must not be negative.
                const std::int64_t at = f % 48000;
                const std::int64_t n = std::min(end - f, 48000 - at);
                out.insert(out.end(), second_[std::size_t(c)].begin() + at, second_[std::size_t(c)].begin() + at + n);
                f += n;
            }
        }
        return result;
    }

private:
    std::int64_t frames_;
    bc::PlanarAudio second_;
};

// Times every render call of the mixer it wraps.
class Timed final : public bc::audio::RenderTarget {
public:
    // Not owned; TimedOutput::start sets it, which must happen before the first render call.
    bc::audio::RenderTarget* inner = nullptr;
    std::vector<double> calls;  // ms
    double cpu = 0;  // s
    void render(float* out, std::uint32_t frames, const bc::audio::RenderTime& time) noexcept override {
        // The wall time covers the inner call alone, while the CPU figure also takes in the clock
        // reads and the push_back.
        const double cpuBefore = threadCpuSeconds();
        const auto before = Clock::now();
        inner->render(out, frames, time);
        calls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
        cpu += threadCpuSeconds() - cpuBefore;
    }
};

// Slips the timer between the output and its target: start keeps the real target as `inner` and
// hands `timed` to the base class, so the render calls pass through the timer on their way.
class TimedOutput final : public bc::audio::OfflineOutput {
public:
    Timed timed;
    void start(bc::audio::RenderTarget& target) override {
        timed.inner = &target;
        OfflineOutput::start(timed);
    }
};

// Runs a task to its end from ordinary code: the calling thread drives the executor until the
// handle is done, then takes the result.
template <class T>
T await(bc::Task<T> task) {
    bc::ManualExecutor executor;
    auto handle = bc::spawn(executor, std::move(task));
    executor.runUntil([&] { return handle.done(); });
    return handle.get();
}

// Sorts its own copy, so the caller's order stays. The index is rounded down and held to the last
// entry: 56250 values at 0.99 give index 55687. `values` must not be empty.
double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, std::size_t(share * double(values.size())))];
}

// The plain reference: one stereo stream copied into the interleaved output.
double copyLoopCpu() {
    std::vector<float> left(48000), right(48000), out(2 * kCallback);
    for (int i = 0; i < 48000; ++i) left[std::size_t(i)] = right[std::size_t(i)] = float(i) * 1e-5f;
    double cpu = 0;
    // Reading a copied sample into a volatile gives the loop a visible result; without one the
    // compiler could drop the copying.
    volatile float sink = 0;
    std::size_t at = 0;
    for (std::int64_t done = 0; done < std::int64_t(kSeconds) * 48000; done += kCallback) {
        // Timed block by block like the mixer, so that both sums carry the cost of reading the
        // clock.
        const double before = threadCpuSeconds();
        // Starts over when less than a block is left: 48000 samples hold 93 blocks (47616), and
        // the last 384 are not used.
        if (at + kCallback > left.size()) at = 0;
        for (std::uint32_t i = 0; i < kCallback; ++i) {
            out[2 * i] = left[at + i];
            out[2 * i + 1] = right[at + i];
        }
        at += kCallback;
        sink = sink + out[kCallback];
        cpu += threadCpuSeconds() - before;
    }
    return cpu;
}

// Milliseconds of wall time per decoded frame, or -1 when the clip could not be made. The clip
// stays in the cache folder, so only the first run pays for encoding it, and that falls outside
// the timing.
double decodeMsPerFrame() {
    const std::filesystem::path folder = BRINDLECOVE_BENCH_CACHE;
    std::filesystem::create_directories(folder);
    const auto clip = folder / "picture-1080p.mp4";
    if (!std::filesystem::exists(clip)) {
        // Encoded under another name and renamed only on success; otherwise an interrupted encode
        // would leave a broken clip that later runs take as finished.
        const auto partial = folder / "picture-1080p.partial.mp4";
        const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=10 "
                                    "-c:v libx264 -preset veryfast -crf 23 -bf 3 -pix_fmt yuv420p '" + partial.string() + "'";
        if (std::system(command.c_str()) != 0) return -1;
        std::filesystem::rename(partial, clip);
    }
    bc::media::VideoFrameReader reader(clip);
    const auto before = Clock::now();
    // The frame reached by seek counts as the first, and opening the reader is not timed.
    int frames = reader.seek(bc::media::MediaTime{0, 1}) ? 1 : 0;
    while (reader.next()) ++frames;
    return std::chrono::duration<double, std::milli>(Clock::now() - before).count() / std::max(frames, 1);
}

}  // namespace

int main() {
    // Borrowed: the factory below sets it while ownership goes to the driver, so it is valid only
    // once the factory has run and while the driver keeps the output.
    TimedOutput* output = nullptr;
    bc::playback::PlaybackAudioDriver driver(bc::playback::PlaybackAudioDriver::Options{
        [&]() -> std::unique_ptr<bc::audio::AudioOutput> {
            auto made = std::make_unique<TimedOutput>();
            output = made.get();
            return made;
        },
        {}, false});
    // One second longer than the render, so the run does not reach the end of the recording.
    const std::int64_t frames = std::int64_t(kSeconds) * 48000 + 48000;
    bc::playback::PreviewAudio::Renditions renditions;
    for (int i = 0; i < bc::playback::PreviewAudio::kRenditions; ++i) {
        renditions[i] = std::make_shared<RepeatingSource>(frames, 200.0f + 50.0f * float(i));
    }
    await(driver.load(std::make_shared<RepeatingSource>(frames, 150.0f), renditions, [] {}));
    output->setCapturing(false);
    output->setLatencyFrames(1024);
    // Room for one time per pump, 600 × 48000 / 512 = 56250, and 16 spare, so that growing the
    // vector does not disturb the measured run.
    output->timed.calls.reserve(std::size_t(kSeconds) * 48000 / kCallback + 16);
    await(driver.play(0.0, [] {}, [] {}));

    double worstQueueMs = 0;
    int heard = -1;
    for (std::int64_t done = 0; done < std::int64_t(kSeconds) * 48000; done += kCallback) {
        const int second = int(done / 48000);
        if (second != heard) {  // a switch a second, round the seven nodes
            heard = second;
            std::map<int, float> gains;
            // Exactly one node is heard at a time: remainder 0 is the recording itself, 1 to 6 are
            // renditions 0 to 5. Second 9 leaves 2, so rendition 1 has gain 1 and the others 0.
            for (int i = 0; i < 6; ++i) gains[i] = (second % 7) == i + 1 ? 1.0f : 0.0f;
            driver.setVolumes(second % 7 == 0 ? 1.0f : 0.0f, gains);
        }
        output->pump(kCallback);
        const auto before = Clock::now();
        driver.sync();  // the queue's work: the blocks heard by now, and the reads they start
        worstQueueMs = std::max(worstQueueMs, std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    const auto& calls = output->timed.calls;
    const double mixerCpu = output->timed.cpu;
    const double copyCpu = copyLoopCpu();
    std::printf("note: measured on a shared, busy machine\n");
    print("underruns", double(driver.mixer().underruns()), 0);
    // CPU seconds spread over the 600 rendered seconds: 3 s in all would print as 5 ms.
    print("mixer_cpu_ms_per_audio_second", 1000.0 * mixerCpu / kSeconds, 4);
    print("callback_p99_percent_of_period", 100.0 * percentile(calls, 0.99) / kPeriodMs, 3);
    print("callback_worst_percent_of_period", 100.0 * *std::max_element(calls.begin(), calls.end()) / kPeriodMs, 3);
    print("queue_read_worst_s", worstQueueMs / 1000.0, 4);
    // Measured against a look-ahead of 2 seconds: a worst turn of 20 ms is 1 percent.
    print("queue_read_worst_percent_of_lookahead", 100.0 * (worstQueueMs / 1000.0) / 2.0, 3);
    print("decode_ms_per_1080p_h264_frame", decodeMsPerFrame(), 3);
    print("copy_loop_cpu_ms_per_audio_second", 1000.0 * copyCpu / kSeconds, 4);
    print("mixer_over_copy_loop", mixerCpu / copyCpu, 2);
    return 0;
}
