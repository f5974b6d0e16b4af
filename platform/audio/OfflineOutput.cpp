/*
 * Drives a render target synchronously from pump, advancing a frame counter that serves as the
 * clock and optionally collecting the output; start and stop only attach and detach the target.
 */
#include "platform/audio/OfflineOutput.h"

#include <algorithm>

namespace bc::audio {

void OfflineOutput::start(RenderTarget& target) {
    std::lock_guard lock(control_);
    // A second start replaces the target; neither the clock nor the captured samples are reset.
    target_ = &target;
    running_ = true;
}

void OfflineOutput::stop() noexcept {
    std::lock_guard lock(control_);
    target_ = nullptr;
    running_ = false;
}

void OfflineOutput::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(control_);
    onInterruption_ = std::move(handler);
}

void OfflineOutput::pump(std::uint32_t frames) {
    if (frames == 0) return;
    std::lock_guard lock(control_);
    // The buffer is sized before the render call: what happens inside it is
    // the target's alone (tests count its allocations).
    if (scratch_.size() < std::size_t(frames) * kOutputChannels) scratch_.resize(std::size_t(frames) * kOutputChannels);
    float* out = scratch_.data();
    const std::uint64_t first = pumped_.load();
    if (target_ != nullptr) {
        target_->render(out, frames, RenderTime{hostOfFrame(first), latencyFrames_.load()});
    } else {
        std::fill(out, out + std::size_t(frames) * kOutputChannels, 0.0f);
    }
    // Advanced after the render, so now() inside that call still gives the block's start. Pumping
    // 480 frames moves the clock by 10 ms.
    pumped_ = first + frames;
    if (capturing_) captured_.insert(captured_.end(), out, out + std::size_t(frames) * kOutputChannels);
}

void OfflineOutput::pumpInCalls(std::size_t total, std::uint32_t callback) {
    while (total > 0) {
        // The last call takes the remainder: 1000 frames in calls of 480 are pumped as 480, 480
        // and 40.
        const auto frames = std::uint32_t(std::min<std::size_t>(total, callback));
        pump(frames);
        total -= frames;
    }
}

void OfflineOutput::simulateInterruption() {
    std::function<void()> handler;
    {
        std::lock_guard lock(control_);
        target_ = nullptr;
        running_ = false;
        // Copied under the lock but called after its release, so the handler can call start or
        // stop, which take control_ themselves.
        handler = onInterruption_;
    }
    if (handler) handler();
}

}  // namespace bc::audio
