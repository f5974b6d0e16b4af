#pragma once
// The preview's one audio output: something that, while started, asks a
// render target for 48 kHz float stereo frames on a real-time thread of its
// own (or, offline, on the thread that pumps it).
//
// Time is the output's host clock in nanoseconds: CLOCK_MONOTONIC for real
// outputs, a virtual clock for the offline one. Each render call says at what
// host time its first frame is rendered and how many frames later it is heard.

#include "platform/errors/Failure.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace bc::audio {

inline constexpr int kOutputRate = 48000;
inline constexpr int kOutputChannels = 2;

struct RenderTime {
    std::uint64_t host = 0;  // host time of the buffer's first frame, ns
    std::uint32_t latencyFrames = 0;  // frames between rendering and hearing
};

// Implemented by the mixer. render() runs on the output's real-time thread:
// it must not lock, allocate, free, read files or log.
class RenderTarget {
public:
    virtual ~RenderTarget() = default;
    // Fills `frames` interleaved stereo frames of `out`.
    virtual void render(float* out, std::uint32_t frames, const RenderTime& time) noexcept = 0;
};

// The output could not be opened or started; the text is a diagnostic detail.
class AudioOutputFailure : public Failure {
public:
    enum class Kind {
        unavailable,  // no device, or none that takes 48 kHz float stereo
        wontStart,  // the device opened but refused to start
    };
    AudioOutputFailure(Kind kind, std::string detail) : Failure(std::move(detail)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

class AudioOutput {
public:
    virtual ~AudioOutput() = default;

    // Opens the device when needed (the first time, and again after an
    // interruption) and starts rendering from `target` until stop().
    // Throws AudioOutputFailure when the device can't be opened or started.
    virtual void start(RenderTarget& target) = 0;
    // Stops at once, dropping audio not yet heard; no render call runs after
    // it returns. Harmless when stopped.
    virtual void stop() noexcept = 0;
    // After start: waits up to `timeout` for the first render call; false
    // when none came.
    virtual bool awaitFirstRender(std::chrono::milliseconds timeout) = 0;

    virtual bool isRunning() const = 0;
    // The host clock the render calls are timed on, ns.
    virtual std::uint64_t now() const = 0;
    // Seconds between rendering a frame and hearing it, as last measured.
    virtual double latency() const = 0;

    // Called on a thread of the output (never the render thread), once per
    // event, when the stream stopped by itself: the device went away, changed
    // its format or stopped asking for audio. The next start opens it anew.
    virtual void setInterruptionHandler(std::function<void()> handler) = 0;

    // True for an output that plays nothing audible (the silent fallback).
    virtual bool isSilent() const { return false; }
};

// CLOCK_MONOTONIC in nanoseconds (safe on a real-time thread).
std::uint64_t monotonicNanos() noexcept;

namespace detail {
// For outputs with a render thread: waits until `renders` is above 0, up to
// `timeout`; false at the timeout or once `running` is false.
bool awaitRenders(const std::atomic<std::uint64_t>& renders, const std::atomic<bool>& running,
                  std::chrono::milliseconds timeout);
}  // namespace detail

}  // namespace bc::audio
