#pragma once
// The system's default audio device through PortAudio (ALSA's "default",
// which desktops route to PipeWire or PulseAudio): 48 kHz float stereo.
//
// PortAudio is initialised lazily, by the first start. Stopping aborts the
// stream (what is queued is dropped). A watchdog thread notices a stream that
// finished without being asked, went inactive, or sent no callback for
// 500 ms; it then reports the interruption, and the next start closes
// everything and opens the device anew, so a changed or replaced device is
// picked up.

#include "platform/audio/AudioOutput.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bc::audio {

class PortAudioOutput final : public AudioOutput {
public:
    PortAudioOutput();
    ~PortAudioOutput() override;

    void start(RenderTarget& target) override;
    void stop() noexcept override;
    bool awaitFirstRender(std::chrono::milliseconds timeout) override;
    bool isRunning() const override { return running_.load(); }
    std::uint64_t now() const override { return monotonicNanos(); }
    double latency() const override;
    void setInterruptionHandler(std::function<void()> handler) override;

    // The callback behind the stream; public for PortAudio's C entry point only.
    int renderCallback(float* out, unsigned long frames, double currentTime, double dacTime) noexcept;
    void streamFinished() noexcept;

private:
    void openLocked();  // with control_ held
    void closeLocked() noexcept;
    void watch();

    mutable std::mutex control_;  // the stream's calls, the handler
    std::condition_variable watchWake_;
    void* stream_ = nullptr;  // PaStream
    bool initialised_ = false;
    bool broken_ = false;  // interrupted: reopen on the next start
    bool closing_ = false;
    double openedLatency_ = 0;
    std::function<void()> onInterruption_;
    std::thread watchdog_;

    // Shared with the render thread.
    std::atomic<RenderTarget*> target_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> unrequestedFinish_{false};
    std::atomic<std::uint64_t> callbacks_{0};
    std::atomic<std::uint64_t> lastCallback_{0};  // host ns
    std::atomic<std::uint64_t> startedAt_{0};
    std::atomic<std::uint32_t> latencyFrames_{0};
};

}  // namespace bc::audio
