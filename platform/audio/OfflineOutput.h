#pragma once
// An output without a device or a thread, for tests and benchmarks: the
// caller pumps it frame by frame, it renders on the caller's thread and keeps
// what was rendered. Its clock is virtual: it stands at the host time of the
// next frame to be pumped, so time passes only as frames are pumped.

#include "platform/audio/AudioOutput.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace bc::audio {

class OfflineOutput : public AudioOutput {
public:
    // Where the virtual clock starts: far from 0, so nothing can pass by
    // treating host time 0 as special.
    static constexpr std::uint64_t kClockOrigin = 1'000'000'000'000u;

    OfflineOutput() = default;

    void start(RenderTarget& target) override;
    void stop() noexcept override;
    // Offline the first render is the next pump: the clock is known already.
    bool awaitFirstRender(std::chrono::milliseconds) override { return isRunning(); }
    bool isRunning() const override { return running_.load(); }
    std::uint64_t now() const override { return hostOfFrame(pumped_.load()); }
    double latency() const override { return double(latencyFrames_.load()) / kOutputRate; }
    void setInterruptionHandler(std::function<void()> handler) override;

    // Renders `frames` frames in one call (or, while stopped, silence) and
    // keeps them when capturing; the clock moves on by as much.
    void pump(std::uint32_t frames);
    // Pumps `total` frames in calls of `callback` frames.
    void pumpInCalls(std::size_t total, std::uint32_t callback);

    void setLatencyFrames(std::uint32_t frames) { latencyFrames_ = frames; }
    void setCapturing(bool capturing) { capturing_ = capturing; }
    // Interleaved stereo frames pumped since the last clear.
    const std::vector<float>& captured() const { return captured_; }
    void clearCaptured() { captured_.clear(); }
    std::uint64_t framesPumped() const { return pumped_.load(); }

    // The host time of output frame `frame` (the clock's tick of it).
    static std::uint64_t hostOfFrame(std::uint64_t frame) {
        return kClockOrigin + frame * 1'000'000'000u / std::uint64_t(kOutputRate);
    }

    // Stops the stream as a vanished device would and calls the handler.
    void simulateInterruption();

private:
    std::mutex control_;  // start, stop and pump exclude each other, as with a device
    RenderTarget* target_ = nullptr;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> pumped_{0};
    std::atomic<std::uint32_t> latencyFrames_{0};
    bool capturing_ = true;
    std::vector<float> scratch_;
    std::vector<float> captured_;
    std::function<void()> onInterruption_;
};

}  // namespace bc::audio
