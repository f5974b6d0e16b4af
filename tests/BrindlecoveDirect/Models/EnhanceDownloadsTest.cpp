// The Enhance download state on a manual executor, with a downloader the
// test scripts, a fake install and virtual clocks; then once end to end
// over the real downloader against a loopback server.

#include "BrindlecoveDirect/Models/EnhanceDownloads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <variant>

#include "BrindlecoveDirect/Models/DownloadTexts.h"
#include "BrindlecoveDirect/Toolkit/PreferenceKeys.h"
#include "ModelDelivery/DownloadTestSupport.h"
#include "ModelDelivery/Downloader/ReleaseTable.h"
#include "ModelDelivery/Downloader/ResumeRecord.h"
#include "engines/Enhance/EnhanceFailure.h"
#include "platform/desktop/Preferences.h"
#include "platform/fs/TemporaryFolder.h"
#include "support/LoopbackHttpServer.h"

namespace bc::models {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using Kind = DownloadState::Phase::Kind;
constexpr std::int64_t kMiB8 = EnhanceDownloads::kSegmentBytes;

// An installer whose installed state is a plain flag, not something read from disk. Tests change
// its table, base and hooks through the shared pointer while the state under test holds the same
// object, so a change is seen at the next call.
class FakeInstaller : public EnhanceInstaller {
public:
    explicit FakeInstaller(fsys::path root) : root_(std::move(root)) {}
    // The first file spans four segments: 0, 1 and 2 are full, and segment 3 holds the last 5
    // bytes. The second file fits in one. The digests are only placeholders of the right length,
    // as the scripted downloader checks no content.
    std::vector<DownloadFile> table{{"encoder/model.mlxfn", 3 * kMiB8 + 5, std::string(64, 'a')},
                                    {"decoder/model.mlxfn", 1000, std::string(64, 'b')}};
    std::string base = "https://models.example.org/models/studio/v3/";
    bool isInstalled = false;
    std::function<void(const fsys::path&)> onInstall;
    std::function<void()> onRemove;
    int installs = 0;

    std::vector<DownloadFile> files() const override { return table; }
    std::int64_t downloadBytes() const override { return tableBytes(table); }
    std::string baseUrl() const override { return base; }
    fsys::path root() const override { return root_; }
    bool installed() const noexcept override { return isInstalled; }
    void install(const fsys::path& staging, const CancellationCheck&) override {
        ++installs;
        // The hook runs before the flag is set, so a hook that throws leaves the model not
        // installed while the attempt is still counted.
        if (onInstall) onInstall(staging);
        isInstalled = true;
    }
    void remove() override {
        // A hook that throws here stops the removal before anything is deleted: the folder and the
        // flag stay as they were, which is how the failed removals are staged.
        if (onRemove) onRemove();
        fsys::remove_all(root_);
        isInstalled = false;
    }

private:
    fsys::path root_;
};

// A downloader the test drives: each run takes the commands queued for it,
// and ends at once with CancellationError when it is stopped.
class ScriptedDownloads {
public:
    // Tells a run to return normally, as a completed download does. A queued exception_ptr makes
    // it throw instead, and a queued DownloadEvent is passed on while the run continues.
    struct Finish {};
    using Command = std::variant<DownloadEvent, Finish, std::exception_ptr>;

    // Commands may be queued before a run has begun. They belong to no particular run: what one
    // run leaves in the queue, the next one on the same object takes.
    void push(Command command) {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
        wake_.notify_all();
    }
    int runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    std::optional<DownloadJob> lastJob() const {
        std::lock_guard lock(mutex_);
        return job_;
    }

    // The body of one run. It blocks its thread until a command or a stop arrives, so it must not
    // be called on the thread that pushes the commands.
    void operator()(const DownloadJob& job, const ModelDownloader::Events& events, StopToken stop) {
        // Registered before the lock is taken: it runs at once when the stop came first.
        std::stop_callback onStop(stop, [this] {
            // The lock is needed even though nothing is changed here. Without it the notification
            // could fall between the waiting run's look at stop_requested and its going to sleep,
            // and the run would miss the stop.
            std::lock_guard guard(mutex_);
            wake_.notify_all();
        });
        // Declared after onStop, so it is released first on the way out. The destructor of onStop
        // waits for a callback that is running on another thread, and that callback needs this
        // mutex; the opposite order could deadlock.
        std::unique_lock lock(mutex_);
        // Counted when the body begins, not when start() is called, so tests that wait for a
        // second run wait until the downloader has really been entered.
        ++runs_;
        job_ = job;
        for (;;) {
            wake_.wait(lock, [&] { return stop.stop_requested() || !commands_.empty(); });
            // A stop wins over commands still queued, and those stay in the queue.
            if (stop.stop_requested()) throw CancellationError();
            Command command = std::move(commands_.front());
            commands_.pop_front();
            if (std::holds_alternative<Finish>(command)) return;
            if (auto* error = std::get_if<std::exception_ptr>(&command)) std::rethrow_exception(*error);
            // The mutex is not held while the event is delivered, so push(), runs() or a stop
            // request can go ahead meanwhile, and a handler that came back to this object would
            // not deadlock.
            lock.unlock();
            events(std::get<DownloadEvent>(command));
            lock.lock();
        }
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Command> commands_;
    int runs_ = 0;
    std::optional<DownloadJob> job_;
};

// Counts the activities held, as the export queue's tests do.
class FakeActivity : public ActivityToken {
public:
    // Keeps a reference to the counter, so the counter must outlive the token. The count goes down
    // only in the destructor: a token kept too long shows up as an activity still held.
    explicit FakeActivity(std::atomic<int>& held) : held_(held) { ++held_; }
    ~FakeActivity() override { --held_; }

private:
    std::atomic<int>& held_;
};

// Holds all that the state under test is given, so that each test can steer it from outside. The
// services point into this fixture, so an EnhanceDownloads must be gone before the fixture is; the
// tests keep theirs as locals.
class EnhanceDownloadsTest : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("EnhanceDownloads-");
    fsys::path root = scratch.path() / "Enhance";
    std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>(root);
    std::shared_ptr<ScriptedDownloads> script = std::make_shared<ScriptedDownloads>();
    Preferences& preferences = Preferences::forFile(scratch.path() / "preferences.json");
    // Drives the rate samples and the time shown for a retry within a run. The automatic retry
    // after a failed run counts on bootClock instead, and the two are advanced separately to prove
    // which one is used.
    ManualClock clock;
    ManualClock bootClock;
    ManualExecutor executor;
    int releases = 0;
    std::atomic<int> activities{0};
    std::vector<std::string> activityReasons;

    EnhanceDownloadServices services() {
        EnhanceDownloadServices s;
        s.installer = installer;
        // The lambda gets its own share of the current script. When a test later puts a new one in
        // the fixture, states made before keep talking to the old one.
        auto downloads = script;
        s.download = [downloads](const DownloadJob& job, const ModelDownloader::Events& events, StopToken stop) {
            (*downloads)(job, events, stop);
        };
        s.releaseModels = [this](const CancellationCheck&) { ++releases; };
        s.beginActivity = [this](std::string_view reason) -> std::unique_ptr<ActivityToken> {
            activityReasons.emplace_back(reason);
            return std::make_unique<FakeActivity>(activities);
        };
        s.preferences = &preferences;
        s.clock = &clock;
        s.retryClock = &bootClock;
        return s;
    }
    std::unique_ptr<EnhanceDownloads> make() { return std::make_unique<EnhanceDownloads>(executor, services()); }

    // Leaves a partial download on disk as a record alone, without file data. The release id comes
    // from the current table, so the record matches this release. Indices 0 to 2 of the first file
    // stand for a full segment each, so {0, 2} reads back as two segments' worth of bytes.
    void saveSegments(std::vector<std::int64_t> indices) {
        ResumeRecord record{releaseId(installer->table), {{installer->table[0].path, std::move(indices)}}, {}};
        test::writeText(root / "v3-download" / "progress.json", record.encoded());
    }
    // A preference that was never written counts as not wanted.
    bool wanted() { return preferences.boolValue(toolkit::preference_keys::enhanceDownloadWanted).value_or(false); }
    void settle(EnhanceDownloads& downloads, std::function<bool()> until) {
        // Two stages: run until the condition holds, which may wait on work from the download's
        // thread, then drain what is already queued, so that follow-up steps are done before the
        // test looks.
        executor.runUntil([&] { return until(); });
        executor.runAll();
        (void)downloads;
    }
    // Sends a byte count for the whole download, not an increment, and waits until the state shows
    // it.
    void progress(EnhanceDownloads& d, std::int64_t received) {
        script->push(DownloadEvent(download_event::Progress{received, d.total()}));
        settle(d, [&] { return d.received() == received; });
    }
    // For events that change the phase: the wait is for the expected kind, so a phase that does
    // not come holds the test here.
    template <class Event>
    void send(EnhanceDownloads& d, Event event, Kind expected) {
        script->push(DownloadEvent(event));
        settle(d, [&] { return d.phase().kind == expected; });
    }
    // Ends the current run by Finish or by an exception. isRunning stays true through the install,
    // so after Finish the install has ended too when this returns.
    void endRun(EnhanceDownloads& d, ScriptedDownloads::Command command) {
        script->push(std::move(command));
        settle(d, [&] { return !d.isRunning(); });
    }
};

TEST_F(EnhanceDownloadsTest, ConstructionReadsTheInstallAndTheSavedBytes) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        Kind phase;
        std::int64_t received;
        bool startsWhenWanted;
    };
    const std::int64_t total = 3 * kMiB8 + 5 + 1000;
    // The partial case has a gap, segments 0 and 2 without 1: saved bytes are the sum of finished
    // segments, not the furthest position. The record of release x does not match the table and
    // counts as nothing.
    const Case cases[] = {
        {"nothing on disk", [] {}, Kind::notInstalled, 0, true},
        {"a partial download", [this] { saveSegments({0, 2}); }, Kind::paused, 2 * kMiB8, true},
        {"a record of another release", [this] {
             test::writeText(root / "v3-download" / "progress.json", R"({"release":"x","done":{},"verified":[]})");
         }, Kind::notInstalled, 0, true},
        {"installed", [this] { installer->isInstalled = true; }, Kind::installed, total, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(root);
        installer->isInstalled = false;
        // Set anew for each case, because the pause at the end of the case before cleared the
        // wish.
        preferences.setBool(toolkit::preference_keys::enhanceDownloadWanted, true);
        c.setUp();
        auto downloads = make();
        EXPECT_EQ(downloads->phase().kind, c.phase);
        EXPECT_EQ(downloads->received(), c.received);
        EXPECT_EQ(downloads->total(), total);
        executor.runAll();
        EXPECT_FALSE(downloads->isRunning());  // nothing starts by itself
        downloads->resumeIfWanted();
        EXPECT_EQ(downloads->isRunning(), c.startsWhenWanted);
        // The installed case has no run to pause; there the wait is over at once.
        downloads->pause();
        settle(*downloads, [&] { return !downloads->isRunning(); });
    }
    // The counterpart: the same call without the wish starts nothing.
    preferences.setBool(toolkit::preference_keys::enhanceDownloadWanted, false);
    auto downloads = make();
    downloads->resumeIfWanted();
    EXPECT_FALSE(downloads->isRunning());
}

TEST_F(EnhanceDownloadsTest, OneRunFromStartToInstalled) {
    auto downloads = make();
    int installedCalls = 0;
    downloads->setOnInstalled([&] { ++installedCalls; });
    std::vector<DownloadState::Field> fields;
    QObject::connect(downloads.get(), &DownloadState::changed, [&](DownloadState::Field f) { fields.push_back(f); });

    downloads->start();
    // The second call finds a run under way and is ignored; the count of one run further down
    // proves it.
    downloads->start();
    EXPECT_EQ(downloads->phase().kind, Kind::downloading);
    EXPECT_TRUE(downloads->connecting());
    EXPECT_TRUE(wanted());
    progress(*downloads, 0);
    EXPECT_TRUE(downloads->connecting());  // no byte yet
    progress(*downloads, 4096);
    EXPECT_FALSE(downloads->connecting());
    send(*downloads, download_event::Verifying{}, Kind::verifying);
    progress(*downloads, downloads->total());
    EXPECT_EQ(downloads->phase().kind, Kind::verifying);  // progress never leaves verifying
    endRun(*downloads, ScriptedDownloads::Finish{});
    EXPECT_EQ(script->runs(), 1);
    EXPECT_EQ(downloads->phase().kind, Kind::installed);
    EXPECT_EQ(downloads->received(), downloads->total());
    EXPECT_EQ(installer->installs, 1);
    // The loaded models are let go exactly once in a run that ends in an install.
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(installedCalls, 1);
    EXPECT_FALSE(wanted());
    EXPECT_EQ(downloads->installedDirectory(), root / "v3");

    const auto job = *script->lastJob();
    EXPECT_EQ(job.staging, root / "v3-download");
    EXPECT_EQ(job.settings.segmentBytes, kMiB8);
    EXPECT_EQ(job.settings.parallel, 4);
    // Room is asked for beyond the download itself: its full size once more plus 300,000,000
    // bytes.
    EXPECT_EQ(job.settings.extraFreeBytes, downloads->total() + 300'000'000);
    EXPECT_EQ(job.baseUrl, installer->base);

    // Starting again while installed does nothing; a late event neither.
    fields.clear();
    downloads->start();
    // No run is there to take this event, so it stays in the queue and no field may change.
    script->push(DownloadEvent(download_event::Progress{1, 2}));
    executor.runAll();
    EXPECT_EQ(script->runs(), 1);
    EXPECT_TRUE(fields.empty());
}

TEST_F(EnhanceDownloadsTest, ARunHoldsTheDownloadActivityFromItsStartToItsEnd) {
    auto downloads = make();
    EXPECT_EQ(activities, 0);
    downloads->start();
    downloads->start();
    EXPECT_EQ(activities, 1);
    // One entry despite two calls of start(): the ignored call does not begin an activity of its
    // own.
    EXPECT_EQ(activityReasons, std::vector<std::string>{"Downloading the Enhance model"});
    progress(*downloads, 4096);
    send(*downloads, download_event::Retrying{4}, Kind::retrying);
    send(*downloads, download_event::WaitingForNetwork{}, Kind::waitingForNetwork);
    EXPECT_EQ(activities, 1);
    // Paused: the run ends, and its activity with it.
    downloads->pause();
    settle(*downloads, [&] { return !downloads->isRunning(); });
    EXPECT_EQ(activities, 0);
    // A failure ends it too; the automatic retry's wait holds none.
    downloads->start();
    EXPECT_EQ(activities, 1);
    // The run is over when the failure arrives, though a retry is due later. The activity covers
    // runs, not the wait between them.
    endRun(*downloads, std::make_exception_ptr(DownloadFailure::unavailable(503)));
    EXPECT_TRUE(downloads->retryPending());
    EXPECT_EQ(activities, 0);
    // Held through verifying and installing, let go once installed.
    downloads->start();
    std::atomic<int> heldWhileInstalling{-1};
    // Read from inside the install, since after the run the token is gone and could no longer tell
    // whether it was held at that point.
    installer->onInstall = [&](const fsys::path&) { heldWhileInstalling = activities.load(); };
    send(*downloads, download_event::Verifying{}, Kind::verifying);
    EXPECT_EQ(activities, 1);
    endRun(*downloads, ScriptedDownloads::Finish{});
    EXPECT_EQ(downloads->phase().kind, Kind::installed);
    EXPECT_EQ(heldWhileInstalling, 1);
    EXPECT_EQ(activities, 0);
    // One for each run so far: the first, the one after the pause, and the one started by hand
    // after the failure.
    EXPECT_EQ(activityReasons.size(), 3u);
    // A state that goes while it runs lets go as well.
    fsys::remove_all(root);
    installer->isInstalled = false;
    auto another = make();
    another->start();
    EXPECT_EQ(activities, 1);
    // Destroying the state in mid-run must drop the token right away, without the executor being
    // driven any further.
    another.reset();
    EXPECT_EQ(activities, 0);
}

TEST_F(EnhanceDownloadsTest, EventsMoveThePhaseAsTheTableSays) {
    auto downloads = make();
    downloads->start();
    progress(*downloads, 1000);

    send(*downloads, download_event::Retrying{4}, Kind::retrying);
    // The manual clock has not moved since the event, so the end of the wait is exactly four
    // seconds from its present time.
    EXPECT_EQ(downloads->phase().until, clock.wallNow() + 4s);
    // Waiting for a retry throws the rate samples away, as time without traffic would distort the
    // speed.
    EXPECT_EQ(downloads->samples(), 0);
    progress(*downloads, 1000);  // same count: still retrying
    EXPECT_EQ(downloads->phase().kind, Kind::retrying);
    progress(*downloads, 900);  // falling: received follows, nothing else
    EXPECT_EQ(downloads->phase().kind, Kind::retrying);
    // Only a rising count proves that bytes flow again. 2000 is above the 900 before it, so the
    // phase returns to downloading.
    progress(*downloads, 2000);
    EXPECT_EQ(downloads->phase().kind, Kind::downloading);

    send(*downloads, download_event::WaitingForNetwork{}, Kind::waitingForNetwork);
    EXPECT_EQ(downloads->bytesPerSecond(), 0);
    progress(*downloads, 3000);
    EXPECT_EQ(downloads->phase().kind, Kind::downloading);

    send(*downloads, download_event::Verifying{}, Kind::verifying);
    // While verifying, even a count that falls to 100 and rises again leaves the phase alone,
    // unlike in the retrying and waiting phases above.
    progress(*downloads, 100);  // a damaged file started over
    progress(*downloads, 5000);
    EXPECT_EQ(downloads->phase().kind, Kind::verifying);
    EXPECT_EQ(downloads->secondsRemaining(), std::nullopt);

    downloads->pause();
    settle(*downloads, [&] { return !downloads->isRunning(); });
    EXPECT_EQ(downloads->phase().kind, Kind::paused);
    // A pause by hand withdraws the wish, so resumeIfWanted would not start the download again.
    EXPECT_FALSE(wanted());
}

TEST_F(EnhanceDownloadsTest, PausingBeforeAnyByteLeavesNotInstalledOrPaused) {
    for (const bool bytesOnDisk : {false, true}) {
        fsys::remove_all(root);
        if (bytesOnDisk) saveSegments({1});
        auto downloads = make();
        downloads->start();
        // Lets the run get under way before it is paused. No progress is sent, so what is saved on
        // disk alone decides between paused and not installed.
        executor.runAll();
        downloads->pause();
        settle(*downloads, [&] { return !downloads->isRunning(); });
        EXPECT_EQ(downloads->phase().kind, bytesOnDisk ? Kind::paused : Kind::notInstalled);
    }
}

TEST_F(EnhanceDownloadsTest, RateIsSmoothedFromSamplesASecondApart) {
    auto downloads = make();
    downloads->start();
    const std::int64_t total = downloads->total();
    struct Step {
        std::chrono::milliseconds after;
        std::int64_t received;
        double rate;
        int samples;
    };
    // The first count of 1 sets the reference point, hence the odd last digit in the others. The
    // fall to 2,000,001 gives no sample but does move the reference: the last step then measures
    // 2,000,000 bytes in one second, and 0.3 x 2e6 + 0.7 x 1.3e6 = 1.51e6. Measured from the older
    // 3,000,001 it would be 1,000,000 bytes in two seconds, and the rate 1.06e6.
    const Step steps[] = {
        {0ms, 1, 0, 0},
        {500ms, 500'001, 0, 0},         // under a second: no sample, reference kept
        {500ms, 1'000'001, 1e6, 1},     // first sample taken as it is
        {1000ms, 3'000'001, 1.3e6, 2},  // 0.3 x 2e6 + 0.7 x 1e6
        {1000ms, 2'000'001, 1.3e6, 2},  // falling: no sample
        {1000ms, 4'000'001, 1.51e6, 3},
    };
    for (const Step& step : steps) {
        clock.advance(step.after);
        progress(*downloads, step.received);
        EXPECT_NEAR(downloads->bytesPerSecond(), step.rate, 1e-6) << step.received;
        EXPECT_EQ(downloads->samples(), step.samples) << step.received;
    }
    ASSERT_TRUE(downloads->secondsRemaining());
    // The time left is the missing bytes over the smoothed rate, not over the latest sample of
    // 2e6.
    EXPECT_NEAR(*downloads->secondsRemaining(), (total - 4'000'001) / 1.51e6, 1e-9);
    send(*downloads, download_event::Retrying{1}, Kind::retrying);
    EXPECT_EQ(downloads->secondsRemaining(), std::nullopt);
    EXPECT_EQ(downloads->bytesPerSecond(), 0);
    downloads->pause();
    settle(*downloads, [&] { return !downloads->isRunning(); });
}

TEST_F(EnhanceDownloadsTest, FailuresAndWhetherTheyRetryBySelf) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string text;
        bool retries;
        bool stagingKept;
        bool mendable = true;  // the wish survives and "Try Again" may help
    };
    // Three outcomes are kept apart: a service that is unavailable retries by itself, a full disk
    // or an unknown failure waits for the user but stays wanted, and a build without a service
    // gives up the wish altogether.
    const Case cases[] = {
        {"unavailable", std::make_exception_ptr(DownloadFailure::unavailable(503)),
         DownloadFailure::unavailable(503).description(), true, true},
        {"not enough space", std::make_exception_ptr(DownloadFailure::notEnoughSpace(5, 1)),
         DownloadFailure::notEnoughSpace(5, 1).description(), false, true},
        // Nothing can mend it: a relaunch must not try, and fail, again.
        {"no service", std::make_exception_ptr(DownloadFailure::notSetUp()),
         "Enhance can’t be downloaded in this build: no model service is set up.", false, true, false},
        {"another failure", std::make_exception_ptr(Failure("The disk went away.")), "The disk went away.", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        saveSegments({0});
        // A fresh state for each case, so a retry still pending from the case before goes away
        // with its owner.
        auto downloads = make();
        downloads->start();
        endRun(*downloads, c.error);
        EXPECT_EQ(downloads->phase().kind, Kind::failed);
        EXPECT_EQ(downloads->phase().message, c.text);
        EXPECT_EQ(downloads->retryPending(), c.retries);
        // The saved segment still counts after the failure, so the next attempt can go on from it.
        EXPECT_EQ(downloads->received(), kMiB8);
        EXPECT_EQ(wanted(), c.mendable);
        EXPECT_EQ(downloads->retryHelps(), c.mendable);
    }

    // A package the install cannot use: the download starts over.
    saveSegments({0});
    auto downloads = make();
    // Here the download itself succeeds and the install throws. Resuming would bring back the same
    // unusable files, so the staging folder is deleted and the count returns to zero, unlike in
    // the failures above.
    installer->onInstall = [](const fsys::path&) { throw EnhanceFailure::modelDamaged(); };
    downloads->start();
    endRun(*downloads, ScriptedDownloads::Finish{});
    EXPECT_EQ(downloads->phase(),
              (DownloadState::Phase{Kind::failed, {},
                                    "Enhance couldn’t be prepared on this computer. Try again; the download will start over."}));
    EXPECT_EQ(downloads->received(), 0);
    EXPECT_FALSE(fsys::exists(root / "v3-download"));
    EXPECT_FALSE(downloads->retryPending());
}

TEST_F(EnhanceDownloadsTest, AutomaticRetryCountsOnTheBootClock) {
    auto downloads = make();
    downloads->start();
    endRun(*downloads, std::make_exception_ptr(DownloadFailure::unavailable(404)));
    ASSERT_TRUE(downloads->retryPending());

    clock.advance(700s);  // the monotonic line alone does not bring it
    executor.runAll();
    EXPECT_EQ(script->runs(), 1);
    // 599 seconds are not enough, and 101 more, 700 in all, are past the due time. The 700 seconds
    // put on the other clock before must not have counted.
    bootClock.advance(599s);
    executor.runAll();
    EXPECT_EQ(script->runs(), 1);
    bootClock.advance(101s);  // suspended time counts
    settle(*downloads, [&] { return script->runs() == 2; });
    EXPECT_EQ(downloads->phase().kind, Kind::downloading);

    // Pausing or starting by hand drops a pending retry.
    endRun(*downloads, std::make_exception_ptr(DownloadFailure::unavailable(404)));
    ASSERT_TRUE(downloads->retryPending());
    // No run is going on here, so this pause has only the pending retry to cancel.
    downloads->pause();
    EXPECT_FALSE(downloads->retryPending());
    bootClock.advance(700s);
    executor.runAll();
    // Still two, although the boot clock has again passed the time at which a retry would have
    // come.
    EXPECT_EQ(script->runs(), 2);

    downloads->start();
    endRun(*downloads, std::make_exception_ptr(DownloadFailure::unavailable(404)));
    downloads->start();
    EXPECT_FALSE(downloads->retryPending());
    // Run three was started and failed, run four was started by hand. The pending retry must not
    // add a fifth.
    settle(*downloads, [&] { return script->runs() == 4; });
    downloads->pause();
    settle(*downloads, [&] { return !downloads->isRunning(); });
}

TEST_F(EnhanceDownloadsTest, NoRunStartsWhileADiscardOrRemovalWaitsAndDeletes) {
    // Four combinations, as removing and discarding each have two openings for a start to slip in:
    // before the maintenance has taken its first step, and just after the run it waits for has
    // ended.
    for (const bool removing : {false, true})
    for (const bool runEndedFirst : {false, true}) {
        SCOPED_TRACE(removing ? "remove" : "discard");
        SCOPED_TRACE(runEndedFirst ? "the run had ended before it was asked for" : "the run still ending");
        saveSegments({0});
        auto downloads = make();
        downloads->start();
        executor.runAll();
        downloads->pause();
        if (runEndedFirst) settle(*downloads, [&] { return !downloads->isRunning(); });
        // Spawning only queues the task on the manual executor. Nothing of it has run until the
        // executor is driven, which the check that it is not done relies on.
        auto maintenance = spawn(executor, removing ? downloads->remove() : downloads->discardDownload());
        // The user presses Resume while the maintenance has not begun, or
        // once the run has ended and its awaiter is not yet resumed.
        if (!runEndedFirst) executor.runUntil([&] { return !downloads->isRunning(); });
        ASSERT_FALSE(maintenance.done());
        // This start must be refused, not queued: the count of one run below is taken after the
        // maintenance has finished.
        downloads->start();
        EXPECT_FALSE(downloads->isRunning()) << "a run began under the maintenance";
        if (downloads->isRunning()) downloads->pause();  // else a discard would wait for it forever
        settle(*downloads, [&] { return maintenance.done(); });
        maintenance.get();
        EXPECT_EQ(script->runs(), 1);
        EXPECT_FALSE(downloads->isRunning());
        EXPECT_EQ(downloads->phase().kind, Kind::notInstalled);
        EXPECT_EQ(downloads->received(), 0);
        EXPECT_FALSE(fsys::exists(root / "v3-download"));
        downloads->start();  // afterwards a start works again
        EXPECT_TRUE(downloads->isRunning());
        downloads->pause();
        settle(*downloads, [&] { return !downloads->isRunning(); });
        // The next combination expects a run count of one, so it needs a script that starts from
        // zero. The present state keeps the old script through its own share.
        script = std::make_shared<ScriptedDownloads>();
    }
}

TEST_F(EnhanceDownloadsTest, AFailedRemovalSaysWhatIsStillOnDiskAndRethrows) {
    struct Case {
        const char* name;
        bool installed;
        bool partial;
        Kind phase;
    };
    const Case cases[] = {
        {"install still there", true, false, Kind::installed},
        {"partial download still there", false, true, Kind::paused},
        {"nothing left", false, false, Kind::notInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove_all(root);
        installer->isInstalled = c.installed;
        if (c.partial) saveSegments({0, 1});
        // Made after the flag and the record are in place, so that it begins in the state the case
        // describes; the failing hook comes after that.
        auto downloads = make();
        installer->onRemove = [] { throw SystemFailure("remove: Permission denied", EACCES); };
        auto removal = spawn(executor, downloads->remove());
        settle(*downloads, [&] { return removal.done(); });
        // The error is kept in the task and thrown again by get(), so the caller learns of it
        // although the state has already corrected its phase.
        EXPECT_THROW(removal.get(), SystemFailure);
        EXPECT_EQ(downloads->phase().kind, c.phase);
        // What counts is what is still there: the full size for an install, two segments for the
        // partial download, otherwise nothing.
        EXPECT_EQ(downloads->received(), c.installed ? downloads->total() : c.partial ? 2 * kMiB8 : 0);
        installer->onRemove = nullptr;
    }
    // And a removal that works, from installed.
    installer->isInstalled = true;
    auto downloads = make();
    auto removal = spawn(executor, downloads->remove());
    settle(*downloads, [&] { return removal.done(); });
    removal.get();
    EXPECT_EQ(downloads->phase().kind, Kind::notInstalled);
    EXPECT_EQ(downloads->received(), 0);
    // Three removals that failed and one that worked: the models are released before the files are
    // touched, so a failed attempt counts as well.
    EXPECT_EQ(releases, 4);
    EXPECT_FALSE(fsys::exists(root));
}

TEST_F(EnhanceDownloadsTest, ABuildWithoutAReleaseOrAServiceCannotDownload) {
    // Both a file table and a base address are needed. Each is emptied in turn while the other is
    // present, with a new state for each question.
    EXPECT_TRUE(make()->canDownload());
    installer->base.clear();
    EXPECT_FALSE(make()->canDownload());
    installer->base = "https://models.example.org/models/studio/v3/";
    installer->table.clear();
    EXPECT_FALSE(make()->canDownload());
}

TEST_F(EnhanceDownloadsTest, TheBuildsOwnReleaseWithoutAServiceFailsOnceAndIsNotWantedAgain) {
    // The real install root lies under the data folder: here, in scratch.
    const char* before = std::getenv("XDG_DATA_HOME");
    // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (scratch.path() / "data").c_str(), 1);
    // Serves as a scope guard: a shared_ptr made with a deleter calls it even for a null pointer.
    // It therefore also runs when the test is skipped halfway, and later tests find the variable
    // as it was.
    const std::shared_ptr<void> restore(nullptr, [saved](void*) {
        if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
        else ::unsetenv("XDG_DATA_HOME");
    });
    auto real = EnhanceInstaller::real();
    if (!real->files().empty() && !real->baseUrl().empty()) GTEST_SKIP() << "this build has a release and a service";
    auto s = services();
    s.installer = real;
    // The real downloader, so that the missing service is found by the code that would find it in
    // use, not by a scripted error.
    s.download = [](const DownloadJob& job, const ModelDownloader::Events& events, StopToken stop) {
        ModelDownloader(job.files, job.baseUrl, job.staging, job.settings).run(events, std::move(stop));
    };
    preferences.setBool(toolkit::preference_keys::enhanceDownloadWanted, true);  // asked for in an earlier run
    EnhanceDownloads downloads(executor, s);
    EXPECT_FALSE(downloads.canDownload());
    // canDownload does not hold the run back. It starts, fails at once and thereby sets the
    // message and clears the wish left from before.
    downloads.resumeIfWanted();
    settle(downloads, [&] { return !downloads.isRunning(); });
    EXPECT_EQ(downloads.phase(), (DownloadState::Phase{Kind::failed, {}, DownloadFailure::notSetUp().description()}));
    EXPECT_FALSE(downloads.retryHelps());
    EXPECT_FALSE(wanted());
    EXPECT_FALSE(downloads.retryPending());
}

TEST_F(EnhanceDownloadsTest, RefreshFollowsTheInstallOnlyWithoutARun) {
    auto downloads = make();
    installer->isInstalled = true;
    downloads->refresh();
    EXPECT_EQ(downloads->phase().kind, Kind::installed);
    installer->isInstalled = false;
    downloads->refresh();
    EXPECT_EQ(downloads->phase().kind, Kind::notInstalled);
    downloads->start();
    // An install that appears during a run does not end it: refresh leaves the phase to the run.
    installer->isInstalled = true;
    downloads->refresh();
    EXPECT_EQ(downloads->phase().kind, Kind::downloading);
    downloads->pause();
    settle(*downloads, [&] { return !downloads->isRunning(); });
}

TEST(DownloadTexts, SpeedAndTimeLeft) {
    // Fractions are cut off, so 999.9 stays 999 bytes, and units are decimal: 1,499,999 bytes show
    // as 1.5 MB after rounding to one place.
    const std::pair<double, const char*> speeds[] = {
        {0, "Zero KB/s"}, {999.9, "999 bytes/s"}, {1'499'999.7, "1.5 MB/s"}, {-3, "-3 bytes/s"}};
    for (const auto& [rate, text] : speeds) EXPECT_EQ(speedText(rate), text) << rate;
    // Minutes are rounded up: 60 seconds are exactly one, 61 already two. An hour is still given
    // in minutes, and a value that is not a number falls in with the shortest times.
    const std::pair<double, const char*> times[] = {{0, "under a minute left"},     {59.9, "under a minute left"},
                                                    {60, "about a minute left"},    {61, "about 2 min left"},
                                                    {120, "about 2 min left"},      {3600, "about 60 min left"},
                                                    {std::nan(""), "under a minute left"}};
    for (const auto& [seconds, text] : times) EXPECT_EQ(timeLeftText(seconds), text) << seconds;
}

TEST_F(EnhanceDownloadsTest, EndToEndOverLoopbackInstallsOnce) {
    const std::string encoder = test::bytesOf(300'000, 91);
    const std::string decoder = test::bytesOf(70'000, 92);
    installer->table = {test::entryFor("encoder.mlpackage/model.mlxfn", encoder),
                        test::entryFor("decoder.mlpackage/model.mlxfn", decoder)};
    // The server's paths are the base path followed by the table's paths, so the addresses the
    // downloader puts together must match them exactly.
    test::LoopbackHttpServer server(test::serveFiles(
        {{"/models/studio/v3/encoder.mlpackage/model.mlxfn", std::make_shared<const std::string>(encoder)},
         {"/models/studio/v3/decoder.mlpackage/model.mlxfn", std::make_shared<const std::string>(decoder)}}));
    installer->base = server.url("/models/studio/v3/");
    std::string installedEncoder;
    // The content is read during the install, while the staging folder is sure to be there, and
    // compared after the run.
    installer->onInstall = [&](const fsys::path& staging) {
        installedEncoder = test::readAll(staging / "encoder.mlpackage/model.mlxfn");
    };

    // Starts from the real services and replaces only what would touch the machine: the installer,
    // the models, the preferences, the clocks and the network monitor. The downloader stays real,
    // and loopback http has to be allowed for it.
    EnhanceDownloadServices s = realEnhanceDownloadServices();
    s.installer = installer;
    s.releaseModels = [this](const CancellationCheck&) { ++releases; };
    s.preferences = &preferences;
    s.clock = &clock;
    s.retryClock = &bootClock;
    s.settings.policy.allowLoopbackHttp = true;
    auto path = std::make_shared<test::FakePathMonitor::Shared>();
    s.settings.pathMonitor = [path] { return std::make_unique<test::FakePathMonitor>(path); };
    EnhanceDownloads downloads(executor, s);
    int installedCalls = 0;
    downloads.setOnInstalled([&] { ++installedCalls; });
    downloads.start();
    executor.runUntil([&] { return !downloads.isRunning(); });
    EXPECT_EQ(downloads.phase().kind, Kind::installed) << downloads.phase().message;
    EXPECT_EQ(installedCalls, 1);
    EXPECT_EQ(installedEncoder, encoder);
    EXPECT_EQ(downloads.received(), 370'000);
    // One request for each of the two files: nothing was fetched twice.
    EXPECT_EQ(server.requestCount(), 2u);

    // Without a model service the run fails at once, and says so.
    installer->isInstalled = false;
    // s holds the same installer object, so emptying its base here is enough for the second state
    // to find no service.
    installer->base = "";
    EnhanceDownloads unserved(executor, s);
    unserved.start();
    executor.runUntil([&] { return !unserved.isRunning(); });
    EXPECT_EQ(unserved.phase().message, "Enhance can’t be downloaded in this build: no model service is set up.");
    EXPECT_FALSE(unserved.retryPending());
}

}  // namespace
}  // namespace bc::models
