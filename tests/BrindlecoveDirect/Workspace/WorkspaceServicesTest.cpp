// The workspace over the real media and enhancement services and the build's
// fast pack: a generated recording is opened, cleaned, polished, exported and
// counted. Skipped when the build has no fast pack or sox is missing.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "BrindlecoveDirect/Models/EnhanceDownloads.h"
#include "BrindlecoveDirect/Workspace/WorkspaceServices.h"
#include "BrindlecoveDirect/support/WorkspaceFakes.h"
#include "engines/Enhance/EnhanceIdentity.h"
#include "engines/Enhance/EnhanceModel.h"
#include "platform/desktop/Preferences.h"
#include "platform/fs/StandardFolders.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {
namespace {

std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
        ::pclose(pipe);
    }
    return output;
}

// An Enhance install an earlier version left in "Studio": moved before the
// download state reads the install, and a move that fails never stops the
// start. Real EnhanceModel files under a data folder of the test's own.
TEST(StartupTest, TheEarlierEnhanceInstallIsMovedFirstAndAFailedMoveStillStarts) {
    auto home = fs::TemporaryFolder::create("WorkspaceStartup-");
    const auto data = home.path() / "data";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    const auto folder = data / "brindlecove";
    auto write = [](const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    };
    auto writeInstall = [&](const std::filesystem::path& root) {
        for (const char* model : {"encoder.mlmodelc", "decoder.mlmodelc"}) {
            write(root / "v3" / model / "model.mlxfn", "graph");
            write(root / "v3" / model / "signature.json", "{}");
        }
        write(root / "v3" / "installed.json",
              EnhanceModel::encodeMarker({std::string(kEnhanceModelIdentity), 787'000'000.5}));
    };
    struct Case {
        const char* name;
        bool blocked;  // a file where the current install folder goes
    };
    for (const Case c : {Case{"moved", false}, Case{"cannot be moved or removed", true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data);
        writeInstall(folder / "Studio");
        if (c.blocked) write(folder / "Enhance", "a file where the install folder goes");
        ManualExecutor executor;
        auto& preferences = Preferences::forFile(home.path() / (std::string(c.name) + ".json"));
        preferences.setText("defaultCleanupModel", "enhance");
        models::EnhanceDownloadServices downloadServices = models::realEnhanceDownloadServices();
        downloadServices.preferences = &preferences;
        downloadServices.beginActivity = nullptr;  // no buses in tests
        auto downloads = std::make_unique<models::EnhanceDownloads>(executor, downloadServices);
        EXPECT_EQ(downloads->phase().kind == models::DownloadState::Phase::Kind::installed, !c.blocked);
        FakeServices fakes;
        ManualClock clock;
        workspace::WorkspaceModel model(executor, std::make_unique<FakePlayback>(), std::move(downloads),
                             fakes.make(clock, preferences));
        executor.runAll();
        EXPECT_EQ(model.preview().status(), "Ready when you are.");
        // One answer: the catalog and the download state agree.
        EXPECT_EQ(model.models().enhanceInstalled(), !c.blocked);
        EXPECT_EQ(model.models().availability(SpeechModel::enhance).kind == models::ModelAvailability::Kind::ready,
                  !c.blocked);
        EXPECT_EQ(model.preview().activeModel() == SpeechModel::enhance, !c.blocked);
        EXPECT_EQ(std::filesystem::exists(folder / "Studio"), c.blocked);
        if (!c.blocked) {
            // Removed behind its back: both answers follow the disk at once.
            std::filesystem::remove_all(folder / "Enhance" / "v3");
            EXPECT_FALSE(model.models().recheckEnhanceInstalled());
            EXPECT_NE(model.models().availability(SpeechModel::enhance).kind, models::ModelAvailability::Kind::ready);
        }
        model.releaseForQuit();
        executor.runAll();
    }
    ::unsetenv("XDG_DATA_HOME");
}

// The start-up sweep of recorded folders on a thread of its own: its end
// asks it to stop and waits for what it is doing, but a call that hangs (a
// dead network mount) does not hold the end: the function goes while the
// call still blocks. Work that ends in time is waited for.
TEST(StartupTest, TheSweepsEndWaitsBrieflyAndNeverOnAHungCall) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inCall = false, released = false, finished = false, askedToStop = false;
    auto sweep = workspace::backgroundOnce(
        [&](const std::function<bool()>& stopped) {
            std::unique_lock lock(mutex);
            inCall = true;
            changed.notify_all();
            // The hung call: back only once the test lets it (or a minute).
            changed.wait_for(lock, std::chrono::minutes(1), [&] { return released; });
            askedToStop = stopped();
            finished = true;
            changed.notify_all();
        },
        std::chrono::milliseconds(100));
    sweep();
    sweep();  // once only
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return inCall; }));
    }
    sweep = nullptr;
    {
        std::unique_lock lock(mutex);
        EXPECT_FALSE(finished) << "the end did not wait for the hung call";
        released = true;
        changed.notify_all();
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return finished; }));
        EXPECT_TRUE(askedToStop) << "the sweep heard it should stop";
    }

    // Ending in time, it is waited for: nothing of it runs after its end.
    std::atomic<bool> done = false;
    auto brief = workspace::backgroundOnce(
        [&](const std::function<bool()>& stopped) {
            while (!stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            done = true;
        },
        std::chrono::minutes(1));
    brief();
    brief = nullptr;
    EXPECT_TRUE(done);
}

TEST(EndToEndTest, AGeneratedRecordingIsReadyExportsWithExactFramesAndIsCounted) {
    if (!std::filesystem::exists(fs::resourceFolder() / "Models" / "fast.pack")) GTEST_SKIP() << "no fast pack in this build";
    auto home = fs::TemporaryFolder::create("WorkspaceEndToEnd-");
    // Caches and temporary folders of this test stay in its own folder.
    std::filesystem::create_directories(home.path() / "tmp");
    ::setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    ::setenv("TMPDIR", (home.path() / "tmp").c_str(), 1);
    const auto source = home.path() / "talk.wav";
    const std::string make = "sox -n -r 48000 -c 1 -b 16 '" + source.string() +
                             "' synth 5 sine 180 synth 5 sine amod 3 vol 0.4 > /dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "sox is missing";

    ManualExecutor executor;
    auto& preferences = Preferences::forFile(home.path() / "preferences.json");
    preferences.setText("defaultCleanupModel", "fast");
    auto services = workspace::realWorkspaceServices();
    services.preferences = &preferences;
    services.housekeeping.watchSleep = nullptr;  // no buses in tests
    services.exports.beginActivity = nullptr;
    services.desk.reveal = nullptr;
    services.housekeeping.notify = nullptr;
    const auto destination = home.path() / "talk_clean.wav";
    services.desk.exportPanel = [destination](exporting::ExportPanelRequest) -> Task<std::optional<std::filesystem::path>> {
        co_return destination;
    };
    auto playback = std::make_unique<FakePlayback>();
    auto* player = playback.get();
    workspace::WorkspaceModel model(executor, std::move(playback), std::make_unique<FakeDownloads>(), services);
    const auto runFor = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            if (!executor.runOne()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done();
    };

    model.preview().open({source});
    ASSERT_TRUE(runFor([&] { return !model.preview().isPreparing(); }));
    EXPECT_EQ(model.preview().failure(), std::nullopt);
    EXPECT_EQ(model.preview().status().rfind("Ready · ", 0), 0u) << model.preview().status();
    EXPECT_TRUE(player->ready());
    EXPECT_EQ(model.preview().activeModel(), SpeechModel::fast);

    auto exporting = model.desk().exportRecording();
    ASSERT_TRUE(runFor([&] { return exporting.done() && !model.queue().isRunning(); }));
    ASSERT_EQ(model.queue().completedJobs(), 1) << model.queue().jobs()[0]->error().value_or("");
    const auto frames = run("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts -of csv=p=0 '" +
                            destination.string() + "'");
    EXPECT_EQ(std::stoll(frames), 5 * 48000);
    EXPECT_EQ(model.desk().reviewPolicy().successfulExports, 1);
    EXPECT_EQ(model.desk().lastExport(), destination);

    const auto decoded = model.preview().prepared()->folder();
    model.releaseForQuit();
    ASSERT_TRUE(runFor([&] { return !model.housekeeping().idleRelease() || model.housekeeping().idleRelease()->done(); }));
    EXPECT_FALSE(std::filesystem::exists(decoded));
}

}  // namespace
}  // namespace bc::testing
