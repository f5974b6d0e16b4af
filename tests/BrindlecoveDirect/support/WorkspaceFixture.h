#pragma once
// A workspace model over fakes, a manual executor and a manual clock, with
// its preferences in a private file.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "BrindlecoveDirect/support/WorkspaceFakes.h"
#include "platform/desktop/Preferences.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {

class WorkspaceFixture : public ::testing::Test {
protected:
    WorkspaceFixture()
        : home_(fs::TemporaryFolder::create("WorkspaceTest-")),
          preferences(Preferences::forFile(home_.path() / "preferences.json")) {}

    ~WorkspaceFixture() override {
        if (model) {
            // Nothing may be left running on the pool when the executor goes.
            model->releaseForQuit();
            runFor([&] {
                return (!model->preview().work() || model->preview().work()->done()) &&
                       (!model->desk().batchPreparation() || model->desk().batchPreparation()->done()) && !model->queue().isRunning() &&
                       (!model->housekeeping().idleRelease() || model->housekeeping().idleRelease()->done());
            });
            model.reset();
        }
        executor.runAll();
    }

    void start() {
        auto playback = std::make_unique<FakePlayback>();
        auto downloads = std::make_unique<FakeDownloads>();
        player = playback.get();
        this->downloads = downloads.get();
        if (prepareDownloads) prepareDownloads(*downloads);
        model = std::make_unique<workspace::WorkspaceModel>(executor, std::move(playback), std::move(downloads),
                                                 fakes.make(clock, preferences));
        executor.runAll();
    }

    // Runs the executor until `done` holds; fails the test after 10 s.
    bool runFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done()) {
            if (!executor.runOne()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "the awaited state never came";
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return true;
    }
    void runUntilIdle() {
        runFor([&] { return !model->preview().isPreparing(); });
    }
    // Runs what is queued now and what it posts, for a short while, so that
    // late reports land (nothing is expected to block).
    void settle() {
        for (int round = 0; round < 50; ++round) {
            executor.runAll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        executor.runAll();
    }
    std::filesystem::path home() const { return home_.path(); }

    fs::TemporaryFolder home_;
    Preferences& preferences;
    ManualExecutor executor;
    ManualClock clock;
    FakeServices fakes;
    std::function<void(FakeDownloads&)> prepareDownloads;
    FakePlayback* player = nullptr;
    FakeDownloads* downloads = nullptr;
    std::unique_ptr<workspace::WorkspaceModel> model;
};

}  // namespace bc::testing
