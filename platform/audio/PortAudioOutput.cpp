/*
 * Plays a render target through a PortAudio stream and watches that the stream stays alive. start
 * opens the stream if needed, publishes the target and launches the watchdog; from then on
 * PortAudio's callbacks pull audio through renderCallback. Control calls and the watchdog share
 * control_, while the callbacks touch atomics only. stopRequested_ tells a wanted end of the
 * stream from an interruption, and broken_ carries an interruption over to the next start, which
 * then rebuilds everything.
 */
#include "platform/audio/PortAudioOutput.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace bc::audio {

namespace {

constexpr std::uint64_t kSilenceLimitNs = 500'000'000;  // no callback for this long: the stream is gone

// Missing time info becomes two zeros, a delay of 0, which renderCallback treats as unknown.
int onCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo* time,
               PaStreamCallbackFlags, void* self) {
    const double current = time != nullptr ? time->currentTime : 0.0;
    const double dac = time != nullptr ? time->outputBufferDacTime : 0.0;
    return static_cast<PortAudioOutput*>(self)->renderCallback(static_cast<float*>(output), frames, current, dac);
}

void onFinished(void* self) { static_cast<PortAudioOutput*>(self)->streamFinished(); }

// ALSA reports every device it looks for and does not find on stderr; on a
// machine without sound that is dozens of lines per play. Failures that
// matter reach us through PortAudio's results.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

[[noreturn]] void fail(AudioOutputFailure::Kind kind, const std::string& what, PaError code) {
    throw AudioOutputFailure(kind, what + ": " + Pa_GetErrorText(code));
}

}  // namespace

PortAudioOutput::PortAudioOutput() = default;

// closing_ is set under the lock so that the watchdog cannot miss it between its check and its
// wait. The join comes after the lock is released, because the watchdog needs control_ to leave
// its wait.
PortAudioOutput::~PortAudioOutput() {
    stop();
    {
        std::lock_guard lock(control_);
        closing_ = true;
        closeLocked();
    }
    watchWake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
}

void PortAudioOutput::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(control_);
    onInterruption_ = std::move(handler);
}

double PortAudioOutput::latency() const {
    // The callbacks' own measurement is preferred; until this start's first callback, the latency
    // reported when the stream was opened stands in.
    if (callbacks_.load() > 0) return double(latencyFrames_.load()) / kOutputRate;
    std::lock_guard lock(control_);
    return openedLatency_;
}

// Brings the object to an initialised library and an open stream, doing only the steps still
// missing. It throws on failure, and stream_ is set only once the open has succeeded.
void PortAudioOutput::openLocked() {
    if (broken_) {
        // Closing also terminates PortAudio, so the initialisation below runs again.
        closeLocked();
        broken_ = false;
    }
    if (!initialised_) {
        // A function-local static, so the handler is installed once per process, before the first
        // Pa_Initialize made here.
        static const bool quiet = [] {
            snd_lib_error_set_handler(&quietAlsa);
            return true;
        }();
        (void)quiet;
        // A fresh initialisation scans the devices again.
        if (const PaError error = Pa_Initialize(); error != paNoError) fail(AudioOutputFailure::Kind::unavailable, "Initialising the audio system", error);
        initialised_ = true;
    }
    // An ordinary stop leaves the stream open, and the next start reuses it.
    if (stream_ != nullptr) return;
    const PaDeviceIndex device = Pa_GetDefaultOutputDevice();
    if (device == paNoDevice) throw AudioOutputFailure(AudioOutputFailure::Kind::unavailable, "There is no default audio output device.");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters parameters{};
    parameters.device = device;
    parameters.channelCount = kOutputChannels;
    parameters.sampleFormat = paFloat32;
    // A little above the device's low latency keeps a busy desktop from underrunning.
    parameters.suggestedLatency = std::max(info != nullptr ? info->defaultLowOutputLatency : 0.0, 0.02);
    PaStream* stream = nullptr;
    if (const PaError error = Pa_OpenStream(&stream, nullptr, &parameters, kOutputRate, paFramesPerBufferUnspecified,
                                            paNoFlag, &onCallback, this);
        error != paNoError) {
        fail(AudioOutputFailure::Kind::unavailable, "Opening the audio output", error);
    }
    stream_ = stream;
    Pa_SetStreamFinishedCallback(stream, &onFinished);
    const PaStreamInfo* streamInfo = Pa_GetStreamInfo(stream);
    openedLatency_ = streamInfo != nullptr ? streamInfo->outputLatency : parameters.suggestedLatency;
}

void PortAudioOutput::closeLocked() noexcept {
    if (stream_ != nullptr) {
        // Set before the abort, so that streamFinished does not take this end for an interruption.
        stopRequested_ = true;
        Pa_AbortStream(stream_);
        Pa_CloseStream(stream_);
        stream_ = nullptr;
    }
    if (initialised_) {
        Pa_Terminate();
        initialised_ = false;
    }
    running_ = false;
    target_ = nullptr;
}

void PortAudioOutput::start(RenderTarget& target) {
    std::unique_lock lock(control_);
    if (running_.load()) return;
    openLocked();
    // Published before the stream starts, since the first callback can arrive before
    // Pa_StartStream returns.
    target_ = &target;
    // Counting from 0 again makes awaitFirstRender and latency refer to this start and not to an
    // earlier one.
    callbacks_ = 0;
    unrequestedFinish_ = false;
    stopRequested_ = false;
    // Until the first callback, the watchdog measures silence from here.
    startedAt_ = monotonicNanos();
    if (Pa_IsStreamStopped(stream_) == 0) Pa_AbortStream(stream_);
    if (const PaError error = Pa_StartStream(stream_); error != paNoError) {
        target_ = nullptr;
        broken_ = true;  // start afresh next time
        fail(AudioOutputFailure::Kind::wontStart, "Starting the audio output", error);
    }
    running_ = true;
    // One watchdog serves all later starts; it sleeps while nothing runs and ends in the
    // destructor.
    if (!watchdog_.joinable()) watchdog_ = std::thread([this] { watch(); });
    lock.unlock();
    watchWake_.notify_all();
}

// Detaches the target but keeps the stream and the library open. Without a running stream it does
// nothing, so repeated calls are harmless.
void PortAudioOutput::stop() noexcept {
    std::lock_guard lock(control_);
    if (!running_.load()) return;
    stopRequested_ = true;
    if (stream_ != nullptr) Pa_AbortStream(stream_);
    running_ = false;
    target_ = nullptr;
}

bool PortAudioOutput::awaitFirstRender(std::chrono::milliseconds timeout) {
    return detail::awaitRenders(callbacks_, running_, timeout);
}

int PortAudioOutput::renderCallback(float* out, unsigned long frames, double currentTime, double dacTime) noexcept {
    const std::uint64_t host = monotonicNanos();
    // Debian's PortAudio times callbacks by the wall clock, not the monotonic
    // one: only the difference of its two times is meaningful here.
    double delay = dacTime - currentTime;
    std::uint32_t latency = 0;
    // Only a delay between 0 and 1 s is believed: 0.02 s becomes 960 frames. Otherwise the last
    // good value is kept.
    if (std::isfinite(delay) && delay > 0 && delay < 1.0) {
        latency = std::uint32_t(std::lround(delay * kOutputRate));
    } else {
        latency = latencyFrames_.load(std::memory_order_relaxed);
    }
    latencyFrames_.store(latency, std::memory_order_relaxed);
    lastCallback_.store(host, std::memory_order_relaxed);
    RenderTarget* target = target_.load(std::memory_order_acquire);
    if (target != nullptr) {
        target->render(out, std::uint32_t(frames), RenderTime{host, latency});
    } else {
        std::fill(out, out + frames * kOutputChannels, 0.0f);
    }
    // Counted last, with release order: whoever sees the new count also sees the latency and
    // callback time stored above.
    callbacks_.fetch_add(1, std::memory_order_release);
    return paContinue;
}

// Takes no lock, because the stream is aborted with control_ held and the finish can be reported
// during that abort. A wake lost this way costs at most one 50 ms poll.
void PortAudioOutput::streamFinished() noexcept {
    if (!stopRequested_.load()) {
        unrequestedFinish_ = true;
        watchWake_.notify_all();
    }
}

void PortAudioOutput::watch() {
    std::unique_lock lock(control_);
    while (!closing_) {
        if (!running_.load()) {
            // With nothing running there is nothing to poll, so this wait has no timeout and
            // relies on start or the destructor to notify.
            watchWake_.wait(lock, [&] { return closing_ || running_.load(); });
        } else {
            watchWake_.wait_for(lock, std::chrono::milliseconds(50));
        }
        if (closing_ || !running_.load() || stopRequested_.load()) continue;
        const std::uint64_t now = monotonicNanos();
        const std::uint64_t last = callbacks_.load() > 0 ? lastCallback_.load() : startedAt_.load();
        // A callback may store a later time after now was read; without the first test the
        // unsigned difference would wrap to a huge silence.
        const bool silent = now > last && now - last > kSilenceLimitNs;
        const bool inactive = stream_ != nullptr && Pa_IsStreamActive(stream_) != 1;
        if (!unrequestedFinish_.load() && !silent && !inactive) continue;
        stopRequested_ = true;
        if (stream_ != nullptr) Pa_AbortStream(stream_);
        running_ = false;
        target_ = nullptr;
        // The stream is only aborted here; closing and reopening are left to the next start.
        broken_ = true;
        auto handler = onInterruption_;
        // The handler runs without the lock so that it can call start or stop. The loop then
        // checks all state afresh, as it may have changed meanwhile.
        lock.unlock();
        if (handler) handler();
        lock.lock();
    }
}

}  // namespace bc::audio
