#pragma once
// Sources, a task runner and an offline rig shared by the playback tests.

#include "BrindlecoveDirect/Playback/PlaybackAudioDriver.h"
#include "Processing/Audio/AudioBlockSource.h"
#include "platform/audio/OfflineOutput.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/TaskHandle.h"

#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace bc::testing {

// A recording computed on demand: sample = value(channel, frame). Reads are
// logged, and may be made to fail, to come back in the wrong shape, or to
// wait at a gate, from a given frame on.
class ScriptedSource final : public AudioBlockSource {
public:
    using Value = std::function<float(int channel, std::int64_t frame)>;
    enum class Fault { none, throws, wrongChannels, wrongLength };

    ScriptedSource(std::int64_t frames, int channels, Value value)
        : frames_(frames), channels_(channels), value_(std::move(value)) {}

    std::int64_t frames() const override { return frames_; }
    int channels() const override { return channels_; }

    PlanarAudio read(std::int64_t start, std::int64_t end) override {
        {
            std::unique_lock lock(mutex_);
            reads_.emplace_back(start, end);
            if (start >= gateFrom_) gateChanged_.wait(lock, [&] { return start < gateFrom_; });
            if (start >= faultFrom_) {
                if (fault_ == Fault::throws) throw std::runtime_error("unreadable");
            }
        }
        const Fault fault = start >= faultFrom_ ? fault_ : Fault::none;
        const int channels = fault == Fault::wrongChannels ? channels_ + 1 : channels_;
        const std::int64_t length = (end - start) - (fault == Fault::wrongLength ? 1 : 0);
        PlanarAudio result(static_cast<std::size_t>(channels));
        for (int c = 0; c < channels; ++c) {
            auto& samples = result[std::size_t(c)];
            samples.reserve(std::size_t(length));
            for (std::int64_t f = start; f < start + length; ++f) samples.push_back(value_(c, f));
        }
        return result;
    }

    void setFault(Fault fault, std::int64_t from) {
        std::lock_guard lock(mutex_);
        fault_ = fault;
        faultFrom_ = from;
    }
    // Reads starting at or after `from` wait until the gate is opened.
    void closeGate(std::int64_t from) {
        std::lock_guard lock(mutex_);
        gateFrom_ = from;
    }
    void openGate() {
        {
            std::lock_guard lock(mutex_);
            gateFrom_ = std::numeric_limits<std::int64_t>::max();
        }
        gateChanged_.notify_all();
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    std::int64_t frames_;
    int channels_;
    Value value_;
    mutable std::mutex mutex_;
    std::condition_variable gateChanged_;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads_;
    Fault fault_ = Fault::none;
    std::int64_t faultFrom_ = std::numeric_limits<std::int64_t>::max();
    std::int64_t gateFrom_ = std::numeric_limits<std::int64_t>::max();
};

inline std::shared_ptr<ScriptedSource> ramp(std::int64_t frames, float scale = 1.0f, int channels = 1) {
    return std::make_shared<ScriptedSource>(
        frames, channels, [scale](int channel, std::int64_t frame) { return scale * float(frame + channel); });
}

// Runs a task to its end on a manual executor on this thread.
template <class T>
T runTask(Task<T> task) {
    ManualExecutor executor;
    auto handle = spawn(executor, std::move(task));
    executor.runUntil([&] { return handle.done(); });
    return handle.get();
}

// The fade the driver gives frame `frame` of a run started at `runStart` on
// a recording of `frames` frames (1 when none).
inline float fadeGain(std::int64_t frame, std::int64_t runStart, std::int64_t frames) {
    const std::int64_t blockStart = runStart + (frame - runStart) / 48000 * 48000;
    const std::int64_t blockEnd = std::min<std::int64_t>(blockStart + 48000, frames);
    const std::int64_t count = blockEnd - blockStart;
    const std::int64_t n = count >= 480 ? 240 : count / 2;
    if (blockStart == runStart && frame - blockStart < n) return float(frame - blockStart) / float(n);
    if (blockEnd == frames && blockEnd - 1 - frame < n) return float(blockEnd - 1 - frame) / float(n);
    return 1.0f;
}

// The driver on an offline output that the test pumps; blocks are delivered
// only by sync(), after every pumped call.
struct OfflineRig {
    audio::OfflineOutput* output = nullptr;
    playback::PlaybackAudioDriver driver;

    explicit OfflineRig(std::function<std::unique_ptr<audio::AudioOutput>()> device = {},
                        std::function<std::unique_ptr<audio::AudioOutput>()> fallback = {})
        : driver(playback::PlaybackAudioDriver::Options{
              device ? std::move(device) : [this]() -> std::unique_ptr<audio::AudioOutput> {
                  auto made = std::make_unique<audio::OfflineOutput>();
                  output = made.get();
                  return made;
              },
              fallback ? std::move(fallback) : [this]() -> std::unique_ptr<audio::AudioOutput> {
                  auto made = std::make_unique<audio::OfflineOutput>();
                  output = made.get();
                  return made;
              },
              false}) {}

    // Pumps in calls of `callback` frames, delivering heard blocks after
    // every `syncEvery` frames (by default after every call) and at the end.
    void pump(std::size_t frames, std::uint32_t callback = 512, std::size_t syncEvery = 0) {
        if (syncEvery == 0) syncEvery = callback;
        std::size_t sinceSync = 0;
        while (frames > 0) {
            const auto n = std::uint32_t(std::min<std::size_t>(frames, callback));
            output->pump(n);
            frames -= n;
            sinceSync += n;
            if (sinceSync >= syncEvery || frames == 0) {
                driver.sync();
                sinceSync = 0;
            }
        }
    }
    // Output frame at which host time `host` falls.
    std::int64_t frameOf(std::uint64_t host) const {
        return std::llround(double(host - audio::OfflineOutput::kClockOrigin) * 48000.0 / 1e9);
    }
    std::vector<float> left() const {
        std::vector<float> result;
        const auto& captured = output->captured();
        for (std::size_t i = 0; i < captured.size(); i += 2) result.push_back(captured[i]);
        return result;
    }
};

}  // namespace bc::testing
