/*
 * Drives the audio outputs through a recording render target and checks when they call it, with
 * what times and sizes, and that the calls end once stop returns. The offline output is pumped by
 * hand, so its clock can be checked exactly. The null output runs on its own timing, so that test
 * waits for calls and compares the times it was handed, not wall-clock time. The PortAudio tests
 * replace the ALSA configuration before creating the output, which makes them independent of the
 * machine's sound hardware.
 */
#include "platform/audio/NullOutput.h"
#include "platform/audio/OfflineOutput.h"
#include "platform/audio/PortAudioOutput.h"
#include "platform/audio/SystemOutput.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bc::audio {
namespace {

// Counts its render calls and keeps the times it was given.
class Recorder final : public RenderTarget {
public:
    void render(float* out, std::uint32_t frames, const RenderTime& time) noexcept override {
        for (std::uint32_t i = 0; i < frames * kOutputChannels; ++i) out[i] = 0.0f;
        // Later calls are still counted, but only the first 64 have their time and size kept.
        if (calls_.load() < 64) {
            hosts_[calls_.load()] = time.host;
            sizes_[calls_.load()] = frames;
        }
        // Raised after the slots are written, so a thread that sees a count of 4 can read entries
        // 0 to 3 without racing the render thread.
        calls_.fetch_add(1);
    }
    std::uint64_t calls() const { return calls_.load(); }
    std::uint64_t host(std::size_t i) const { return hosts_[i]; }
    std::uint32_t size(std::size_t i) const { return sizes_[i]; }

private:
    std::atomic<std::uint64_t> calls_{0};
    std::array<std::uint64_t, 64> hosts_{};
    std::array<std::uint32_t, 64> sizes_{};
};

TEST(OfflineOutput, ClockMovesOnlyWithPumpedFramesAndStoppedPumpsAreSilent) {
    OfflineOutput output;
    Recorder recorder;
    const auto origin = output.now();
    output.pump(480);  // stopped: silence, time passes
    EXPECT_EQ(recorder.calls(), 0u);
    // 480 frames at 48 kHz last 10 ms, or 10,000,000 ns.
    EXPECT_EQ(output.now(), origin + 10'000'000u);
    output.start(recorder);
    output.setLatencyFrames(4800);
    EXPECT_DOUBLE_EQ(output.latency(), 0.1);
    // 1000 frames in calls of at most 441 split into 441, 441 and 118.
    output.pumpInCalls(1000, 441);
    EXPECT_EQ(recorder.calls(), 3u);
    EXPECT_EQ(recorder.size(2), 118u);
    // The clock went on while stopped, so the first render starts at frame 480, not at the origin.
    EXPECT_EQ(recorder.host(0), origin + 10'000'000u);
    EXPECT_EQ(recorder.host(1), OfflineOutput::hostOfFrame(480 + 441));
    // Two channels of 480 + 1000 frames: the silence pumped while stopped is captured too.
    EXPECT_EQ(output.captured().size(), 2u * 1480u);
}

TEST(NullOutput, RendersSilentPeriodsTimedFromItsStartUntilStopped) {
    NullOutput output;
    Recorder recorder;
    EXPECT_TRUE(output.isSilent());
    output.start(recorder);
    ASSERT_TRUE(output.awaitFirstRender(std::chrono::milliseconds(2000)));
    while (recorder.calls() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    output.stop();
    const auto calls = recorder.calls();
    // Each period's host time is 512 frames after the one before, whatever the wake-up jitter.
    for (std::size_t i = 1; i < 4; ++i) {
        // Multiplying before dividing rounds once per period index, so the error does not build
        // up: 10,666,666 ns, then 21,333,333, then exactly 32,000,000.
        EXPECT_EQ(recorder.host(i) - recorder.host(0), i * 512u * 1'000'000'000u / 48000u);
        EXPECT_EQ(recorder.size(i), NullOutput::kPeriodFrames);
    }
    // More than two periods of about 10.7 ms, long enough for a render thread still running to be
    // noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(recorder.calls(), calls);
    EXPECT_FALSE(output.isRunning());
}

TEST(SystemOutput, TheEnvironmentSwitchGivesTheSilentOutput) {
    setenv(kOutputVariable, "null", 1);
    EXPECT_TRUE(makeSystemOutput()->isSilent());
    setenv(kOutputVariable, "device", 1);
    EXPECT_FALSE(makeSystemOutput()->isSilent());
    // Clears the variable for later tests in this process, and shows that an unset variable does
    // not ask for silence.
    unsetenv(kOutputVariable);
    EXPECT_FALSE(silentOutputRequested());
}

// PortAudio over a temporary ALSA configuration: its default device is ALSA's
// null PCM (no sound card needed; it asks for audio as fast as it can, so only
// opening, starting and aborting are checked, not timing), or nothing at all.
class PortAudioOnAlsa : public ::testing::Test {
protected:
    // Call this before creating a PortAudioOutput, so that ALSA finds the replacement when it
    // loads its configuration.
    void useConfiguration(const std::string& text) {
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        folder_ = std::filesystem::temp_directory_path() / ("alsa-config-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        const auto file = folder_ / "asound.conf";
        // Includes the system's configuration first, so the text after it can override the default
        // device while the other definitions remain.
        std::ofstream(file) << "</usr/share/alsa/alsa.conf>\n" << text << "\n";
        setenv("ALSA_CONFIG_PATH", file.c_str(), 1);
        // Keeps the JACK client library from launching a server while PortAudio looks for devices.
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    void TearDown() override {
        // The path is empty if a test never called useConfiguration.
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    std::filesystem::path folder_;
};

TEST_F(PortAudioOnAlsa, StartsAbortsAndStartsAgainOnTheNullDevice) {
    useConfiguration("pcm.!default { type null }");
    PortAudioOutput output;
    Recorder recorder;
    std::atomic<int> interruptions{0};
    output.setInterruptionHandler([&] { ++interruptions; });
    // The second round proves that the same object can start again after a stop.
    for (int round = 0; round < 2; ++round) {
        output.start(recorder);
        ASSERT_TRUE(output.awaitFirstRender(std::chrono::milliseconds(2000)));
        EXPECT_TRUE(output.isRunning());
        EXPECT_GE(output.latency(), 0.0);
        output.stop();
        // The recorder is shared by both rounds, so the count is compared with its value just
        // after this stop, not with zero.
        const auto calls = recorder.calls();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(recorder.calls(), calls) << "a render call after stop returned";
    }
    // Stopping on request must not be reported as an interruption.
    EXPECT_EQ(interruptions.load(), 0);
}

TEST_F(PortAudioOnAlsa, NoDeviceFailsToStartWithItsReason) {
    // Points the default device at a card number that is not expected to exist, so opening it
    // fails.
    useConfiguration("pcm.!default { type hw card 99 }");
    PortAudioOutput output;
    Recorder recorder;
    try {
        output.start(recorder);
        ADD_FAILURE() << "started without a device";
    } catch (const AudioOutputFailure& failure) {
        EXPECT_EQ(failure.kind(), AudioOutputFailure::Kind::unavailable);
    }
    // A failed start must leave the output stopped, with the target never called.
    EXPECT_FALSE(output.isRunning());
    EXPECT_EQ(recorder.calls(), 0u);
}

}  // namespace
}  // namespace bc::audio
