#pragma once
// A silent output that keeps real time: a thread of its own asks for 512
// frames every 512 / 48,000 s, paced by clock_nanosleep on CLOCK_MONOTONIC,
// and drops them. Stands in for a device when none opens, and on machines
// that are told to stay quiet (BRINDLECOVE_AUDIO_OUTPUT=null).

#include "platform/audio/AudioOutput.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace bc::audio {

class NullOutput final : public AudioOutput {
public:
    static constexpr std::uint32_t kPeriodFrames = 512;

    NullOutput() = default;
    ~NullOutput() override;

    void start(RenderTarget& target) override;
    void stop() noexcept override;
    bool awaitFirstRender(std::chrono::milliseconds timeout) override;
    bool isRunning() const override { return running_.load(); }
    std::uint64_t now() const override { return monotonicNanos(); }
    double latency() const override { return 0.0; }
    void setInterruptionHandler(std::function<void()>) override {}
    bool isSilent() const override { return true; }

private:
    void run(RenderTarget* target, std::uint64_t firstHost);

    std::mutex control_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> renders_{0};
    std::vector<float> scratch_ = std::vector<float>(kPeriodFrames * kOutputChannels);
};

}  // namespace bc::audio
