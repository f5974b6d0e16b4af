/*
 * Stands in for the audio driver and the picture player, recording what playback code asks of them
 * and leaving the test to decide when an operation ends. A held load or play suspends in its
 * coroutine and hands the test a function, loadDone or playDone, whose argument is the outcome.
 * Seeks and prerolls queue their handlers until finishAll or a cancel runs them. Positions and
 * statuses are plain public fields, so the test moves them by hand between steps.
 */
#pragma once
// Hand-completed stand-ins for the preview's audio driver and picture player.

#include "BrindlecoveDirect/Playback/CallbackAwaiter.h"
#include "BrindlecoveDirect/Playback/PreviewAudio.h"
#include "BrindlecoveDirect/Playback/PreviewPicture.h"

#include <optional>
#include <vector>

namespace bc::testing {

class FakeAudio final : public playback::PreviewAudio {
public:
    // Operations wait for the test to complete them when `hold` is set.
    bool holdLoad = false;
    bool holdPlay = true;
    // Filled when a held load suspends: an empty argument lets load return, an exception pointer
    // is rethrown from it. A second held load overwrites the slot, so a test with two loads takes
    // the first function out beforehand.
    std::function<void(std::optional<std::exception_ptr>)> loadDone;
    std::function<void(std::optional<Timing>)> playDone;  // none: play fails
    std::function<void()> completed, failed, interruption;
    std::vector<double> plays;
    std::vector<std::pair<float, std::map<int, float>>> volumes;
    int stops = 0, clears = 0;
    // What position() reports, empty until a test sets it. stop() clears only isPlaying, so the
    // last place stays readable.
    std::optional<Position> heard;
    std::optional<std::exception_ptr> addFailure;

    Task<void> load(std::shared_ptr<AudioBlockSource>, Renditions, std::function<void()> onInterruption) override {
        // Stored before the hold check, so a test can raise an interruption even while the load is
        // still waiting.
        interruption = std::move(onInterruption);
        if (!holdLoad) co_return;
        auto outcome = co_await playback::awaitCallback<std::optional<std::exception_ptr>>(
            [this](std::function<void(std::optional<std::exception_ptr>)> done) { loadDone = std::move(done); });
        if (outcome) std::rethrow_exception(*outcome);
    }
    Task<void> add(int, std::shared_ptr<AudioBlockSource>) override {
        if (addFailure) std::rethrow_exception(*addFailure);
        co_return;
    }
    Task<Timing> play(double seconds, std::function<void()> onCompleted, std::function<void()> onFailed) override {
        plays.push_back(seconds);
        // Each play replaces both callbacks; a test that wants an outdated one must copy it before
        // the next start.
        completed = std::move(onCompleted);
        failed = std::move(onFailed);
        if (!holdPlay) co_return Timing{1'000'000'000, 0.05, false};
        auto timing = co_await playback::awaitCallback<std::optional<Timing>>(
            [this](std::function<void(std::optional<Timing>)> done) { playDone = std::move(done); });
        if (!timing) throw std::runtime_error("the device refused");
        co_return *timing;
    }
    void stop(bool clear) override {
        ++stops;
        if (clear) ++clears;
        if (heard) heard->isPlaying = false;
    }
    void setVolumes(float original, const std::map<int, float>& renditions) override {
        volumes.emplace_back(original, renditions);
    }
    std::optional<Position> position() const override { return heard; }
};

class FakePicture final : public playback::PreviewPicture {
public:
    bool item = false;
    Status status = Status::unknown;
    Status player = Status::unknown;
    std::vector<Done> seeks, prerolls;
    std::vector<media::MediaTime> seekTimes;
    std::vector<std::pair<media::MediaTime, std::uint64_t>> starts;
    int pauses = 0;

    Status opens = Status::readyToPlay;  // what an item's status becomes at once
    void replaceItem(std::optional<std::filesystem::path> file) override {
        item = file.has_value();
        // Both statuses change together here. A test that wants a picture that is not ready
        // overwrites them after loading.
        status = player = item ? opens : Status::unknown;
    }
    bool hasItem() const override { return item; }
    Status itemStatus() const override { return status; }
    Status playerStatus() const override { return player; }
    std::optional<std::string> itemError() const override { return std::nullopt; }
    void seek(media::MediaTime time, Done done) override {
        seekTimes.push_back(time);
        if (done) seeks.push_back(std::move(done));
    }
    void preroll(double, Done done) override { prerolls.push_back(std::move(done)); }
    // As the real player: pending handlers learn they did not finish.
    void cancelPendingSeeks() override { finishAll(seeks, false); }
    void cancelPendingPrerolls() override { finishAll(prerolls, false); }
    void startAt(media::MediaTime time, std::uint64_t host) override { starts.emplace_back(time, host); }
    void pause() override { ++pauses; }
    void setSink(std::shared_ptr<playback::FrameSink>) override {}

    static void finishAll(std::vector<Done>& pending, bool finished) {
        // The list is moved out first because a handler may queue a new seek or preroll into the
        // same vector, which would upset the loop. Such a newcomer stays pending for the next
        // call.
        auto all = std::move(pending);
        pending.clear();
        for (auto& done : all) done(finished);
    }
};

}  // namespace bc::testing
