// The export queue over gated fake services: one job at a time, one drain and
// one activity per run, cancellation, retry, access and the time estimate.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "BrindlecoveDirect/support/WorkspaceFakes.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "platform/errors/Failure.h"

namespace bc::testing {
namespace {

using State = ExportJob::State;
using Stage = ProcessingProgress::Stage;
using namespace std::chrono_literals;

// Drives an ExportQueue by hand through a ManualExecutor, with fake services that log their calls,
// stop at named gates and fail on demand. The services may run on another thread than the test, so
// what both sides touch is guarded by mutex.
class ExportQueueTest : public ::testing::Test {
protected:
    ExportQueueTest() {
        ExportServices services;
        services.prepare = [this](const std::filesystem::path& source, std::optional<std::int32_t> track,
                                  const CancellationCheck& check) {
            // Noted before the gate, so a call that is being held already shows in calls.
            note("prepare " + source.filename().string());
            gates.pass("prepare " + source.filename().string(), check);
            auto media = fakePrepared(source, track.value_or(1));
            std::lock_guard lock(mutex);
            // Only the path is kept, not the media, so a test can later check that the folder went
            // away without keeping it alive itself.
            decodedFolders.push_back(media->folder());
            return media;
        };
        services.exportRecording = [this](const PreparedMedia& media, const ExportRequest& request,
                                          const ProcessingProgressCallback& progress, const CancellationCheck& check) {
            const auto name = request.destination.filename().string();
            // The first ten characters of the folder name are exactly "VeskMedia-", so the
            // expected calls do not depend on what follows them.
            note("export " + name + " from " + media.folder().filename().string().substr(0, 10));
            {
                // Stored before the gate is passed, so once a test sees the gate reached, report()
                // finds the callback.
                std::lock_guard lock(mutex);
                progressOf[name] = progress;
            }
            // Passed without holding mutex; otherwise callsSoFar() and report() would block for as
            // long as a test keeps the gate shut.
            gates.pass("export " + name, check);
            std::lock_guard lock(mutex);
            // Looked up after the gate, so a test can still change failures while the export is
            // held. The entry stays in the map, and a retry fails again unless the test clears it.
            if (auto failure = failures.find(name); failure != failures.end()) std::rethrow_exception(failure->second);
        };
        services.beginActivity = [this](std::string_view reason) -> std::unique_ptr<ActivityToken> {
            EXPECT_EQ(reason, "Exporting speech recordings locally");
            ++activitiesBegun;
            // Counts its own destruction, so activitiesEnded tells when the queue has let go of
            // the activity.
            struct Token : ActivityToken {
                int* ended;
                explicit Token(int* e) : ended(e) {}
                ~Token() override { ++*ended; }
            };
            return std::make_unique<Token>(&activitiesEnded);
        };
        queue = std::make_unique<ExportQueue>(executor, services, clock);
        queue->setOnDrained([this] { ++drains; });
    }
    // Lets the run finish before the queue goes, because the services capture this and use the
    // fixture's members. A test may therefore end right after opening its gate. Tasks left on the
    // executor are run last.
    ~ExportQueueTest() override {
        runFor([&] { return !queue->isRunning(); });
        queue.reset();
        executor.runAll();
    }

    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> callsSoFar() {
        std::lock_guard lock(mutex);
        return calls;
    }
    // Derives the paths from the name: "a" gives /media/a.wav and /out/a_clean.wav. Gates,
    // failures and progressOf go by those file names, so a test must use "a_clean.wav" for the
    // export and not "a".
    ExportRequest request(const std::string& name, double duration = 10, int channels = 1) {
        ExportRequest r;
        r.source = "/media/" + name + ".wav";
        r.destination = "/out/" + name + "_clean.wav";
        r.weights = "/models/fast.pack";
        r.model = SpeechModel::fast;
        r.duration = duration;
        r.channels = channels;
        return r;
    }
    // Plays the part of the export: calls the callback it was given, from the test's thread, then
    // settles so that the queue has taken the report in. The export must have been entered before,
    // or operator[] yields an empty callback. The callback is copied under the lock and called
    // outside it.
    void report(const std::string& name, Stage stage, double fraction, std::optional<double> keptPeakDB = std::nullopt,
                std::optional<LoudnessFigures> written = std::nullopt) {
        ProcessingProgressCallback progress;
        {
            std::lock_guard lock(mutex);
            progress = progressOf[name];
        }
        ProcessingProgress reported{stage, fraction, keptPeakDB};
        reported.written = written;
        progress(reported);
        settle();
    }
    // Runs one task at a time and checks done() before each, so it stops at the first moment the
    // state holds and leaves later tasks waiting. Tests rely on this to catch short-lived states.
    // The deadline is only looked at when there is no task to run; passing it records a failure
    // and returns false, and the test goes on.
    bool runFor(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (!executor.runOne()) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "the awaited state never came";
                    return false;
                }
                std::this_thread::sleep_for(200us);
            }
        }
        return true;
    }
    // For checks that something does not happen, where there is no state to wait for. The 20
    // rounds with 1 ms pauses give tasks posted from other threads time to arrive and run.
    void settle() {
        for (int i = 0; i < 20; ++i) {
            executor.runAll();
            std::this_thread::sleep_for(1ms);
        }
    }

    Gates gates;
    std::mutex mutex;
    std::vector<std::string> calls;
    // Keyed by the destination's file name, like failures.
    std::map<std::string, ProcessingProgressCallback> progressOf;
    std::map<std::string, std::exception_ptr> failures;
    std::vector<std::filesystem::path> decodedFolders;
    int activitiesBegun = 0;
    int activitiesEnded = 0;
    int drains = 0;
    ManualExecutor executor;
    ManualClock clock;
    // Declared after the executor and the clock it is built with, so it is destroyed before them.
    std::unique_ptr<ExportQueue> queue;
};

TEST_F(ExportQueueTest, RunsJobsOneAtATimeWithOneActivityAndOneDrain) {
    // Held before the job is enqueued, so the export cannot slip through before the gate is there.
    // The other tests keep the same order.
    auto first = gates.hold("export a_clean.wav");
    const auto a = queue->enqueue(request("a"));
    const auto b = queue->enqueue(request("b"));
    EXPECT_TRUE(queue->isRunning());
    runFor([&] { return first->reached(); });
    // The export has been entered but has reported no stage yet, so the job still counts as
    // preparing.
    EXPECT_EQ(a->state(), State::preparing);
    EXPECT_EQ(b->state(), State::queued);
    const auto c = queue->enqueue(request("c"));  // while the worker runs
    settle();
    EXPECT_EQ(b->state(), State::queued);
    first->open();
    runFor([&] { return !queue->isRunning(); });

    // Strict alternation shows that b is not even decoded until a's export has returned. Job c,
    // added in the middle of the run, is taken up by the same run, hence the single drain and
    // activity below.
    EXPECT_EQ(callsSoFar(), (std::vector<std::string>{"prepare a.wav", "export a_clean.wav from VeskMedia-",
                                                      "prepare b.wav", "export b_clean.wav from VeskMedia-",
                                                      "prepare c.wav", "export c_clean.wav from VeskMedia-"}));
    for (const auto& job : {a, b, c}) {
        EXPECT_EQ(job->state(), State::completed);
        EXPECT_EQ(job->fraction(), 1.0);
        EXPECT_TRUE(job->access().empty());
        EXPECT_FALSE(job->prepared());
    }
    EXPECT_EQ(drains, 1);
    EXPECT_EQ(activitiesBegun, 1);
    EXPECT_EQ(activitiesEnded, 1);
    EXPECT_EQ(queue->summary(), "3 completed · 0 failed · 0 canceled");
    // Media decoded for a run is gone with the run.
    for (const auto& folder : decodedFolders) EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ExportQueueTest, AJobThatBroughtItsMediaIsNotDecodedAgainAndLetsItGoAtTheEnd) {
    auto media = fakePrepared("/media/a.wav");
    const auto folder = media->folder();
    const auto job = queue->enqueue(request("a"), media);
    // Drops the test's own reference, so from here the folder lasts only as long as the queue's
    // side holds the media.
    media.reset();
    runFor([&] { return !queue->isRunning(); });
    EXPECT_EQ(callsSoFar(), (std::vector<std::string>{"export a_clean.wav from VeskMedia-"}));
    EXPECT_FALSE(job->prepared());
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ExportQueueTest, ProgressMapsOntoTheRunningJobOnly) {
    auto gate = gates.hold("export a_clean.wav");
    const auto a = queue->enqueue(request("a"));
    runFor([&] { return gate->reached(); });
    const struct {
        Stage stage;
        State state;
    } table[] = {{Stage::decoding, State::preparing},
                 {Stage::enhancing, State::processing},
                 {Stage::polishing, State::polishing},
                 {Stage::writing, State::writing},
                 {Stage::preparing, State::preparing}};
    // Stages need not come in order: the last row takes the job from writing back to preparing, so
    // the state follows the latest report and not the furthest one.
    for (const auto& row : table) {
        report("a_clean.wav", row.stage, 0.25);
        EXPECT_EQ(a->state(), row.state);
    }
    // The clock has not been moved in this test, so the time noted at the enhancing report equals
    // the present one. The stages reported after it did not clear it.
    EXPECT_EQ(a->enhanceStarted(), clock.wallNow());
    // The peak of an export kept over the ceiling stays with the job, until a retry.
    EXPECT_FALSE(a->keptPeakDB());
    report("a_clean.wav", Stage::writing, 0.98, -0.8);
    EXPECT_EQ(a->keptPeakDB(), -0.8);
    // So do the figures of the file written; a report without them keeps them.
    EXPECT_FALSE(a->written());
    report("a_clean.wav", Stage::writing, 1.0, std::nullopt, LoudnessFigures{-16.2, -0.8});
    report("a_clean.wav", Stage::writing, 1.0);
    EXPECT_EQ(a->written(), (LoudnessFigures{-16.2, -0.8}));
    gate->open();
    runFor([&] { return !queue->isRunning(); });
    report("a_clean.wav", Stage::enhancing, 0.5);  // after the run: dropped
    EXPECT_EQ(a->state(), State::completed);
    EXPECT_EQ(a->fraction(), 1.0);
    EXPECT_EQ(a->keptPeakDB(), -0.8);
    EXPECT_EQ(a->written(), (LoudnessFigures{-16.2, -0.8}));
}

TEST_F(ExportQueueTest, CancellingTheRunningJob) {
    // Cancelled while writing, but the export completes: completed.
    {
        // With false, the gate is expected to stay shut through the cancellation until open() is
        // called. With the default, as in the last block, the cancellation alone gets the export
        // out of the gate.
        auto gate = gates.hold("export a_clean.wav", false);
        const auto a = queue->enqueue(request("a"));
        runFor([&] { return gate->reached(); });
        report("a_clean.wav", Stage::writing, 0.6);
        queue->cancel();
        EXPECT_EQ(a->state(), State::canceling);
        report("a_clean.wav", Stage::writing, 0.9);  // late: dropped
        EXPECT_EQ(a->state(), State::canceling);
        // The late report carried 0.9; the fraction stays at the last value from before the
        // cancellation.
        EXPECT_EQ(a->fraction(), 0.6);
        gate->open();
        runFor([&] { return !queue->isRunning(); });
        EXPECT_EQ(a->state(), State::completed);
        EXPECT_EQ(a->fraction(), 1.0);
    }
    // Cancelled, and the export then fails with another error: failed.
    {
        auto gate = gates.hold("export b_clean.wav", false);
        // Written without the lock because the previous run is over and the job that will read the
        // entry is not enqueued yet.
        failures["b_clean.wav"] = std::make_exception_ptr(Failure("The disk is full."));
        const auto b = queue->enqueue(request("b"));
        runFor([&] { return gate->reached(); });
        queue->cancel();
        gate->open();
        runFor([&] { return !queue->isRunning(); });
        EXPECT_EQ(b->state(), State::failed);
        EXPECT_EQ(b->error(), "The disk is full.");
    }
    // Cancelled and the export notices: canceled, no error.
    {
        auto gate = gates.hold("export c_clean.wav");
        const auto c = queue->enqueue(request("c"));
        runFor([&] { return gate->reached(); });
        queue->cancel();
        runFor([&] { return !queue->isRunning(); });
        EXPECT_EQ(c->state(), State::canceled);
        EXPECT_FALSE(c->error());
        EXPECT_TRUE(c->finished());
    }
    // Each block waits until the queue stands still, so the next job starts a new run with its own
    // drain and activity.
    EXPECT_EQ(drains, 3);
    EXPECT_EQ(activitiesBegun, 3);
    EXPECT_EQ(activitiesEnded, 3);
}

TEST_F(ExportQueueTest, CancelRemainingBeforeTheWorkerLooksDrainsAtOnce) {
    const auto a = queue->enqueue(request("a"));
    // Nothing on the executor runs until the test asks for it, so the job is cancelled while the
    // worker is still only scheduled.
    queue->cancelRemaining();  // the worker has not run yet
    EXPECT_EQ(a->state(), State::canceled);
    EXPECT_TRUE(a->finished());
    EXPECT_EQ(a->fraction(), 0.0);
    EXPECT_TRUE(a->access().empty());
    runFor([&] { return !queue->isRunning(); });
    EXPECT_EQ(drains, 1);
    EXPECT_TRUE(callsSoFar().empty());
    // The run has its activity and its drain even though neither service was called.
    EXPECT_EQ(activitiesEnded, 1);
    EXPECT_FALSE(queue->hasPendingWork());

    // cancelAll after the drain: nothing to wait for, nothing changes.
    auto all = spawn(executor, queue->cancelAll());
    runFor([&] { return all.done(); });
    EXPECT_EQ(drains, 1);
    // A cancelled job stays in the list and in the summary until it is cleared or removed.
    EXPECT_EQ(queue->summary(), "0 completed · 0 failed · 1 canceled");
}

TEST_F(ExportQueueTest, CancelAllWaitsForTheDrain) {
    auto gate = gates.hold("export a_clean.wav");
    const auto a = queue->enqueue(request("a"));
    const auto b = queue->enqueue(request("b"));
    runFor([&] { return gate->reached(); });
    auto all = spawn(executor, queue->cancelAll());
    // The gate is never opened, so the running export has to leave through its cancellation check.
    // Nothing more is run between all.done() and the next check, which shows that cancelAll did
    // not return before the run was over.
    runFor([&] { return all.done(); });
    EXPECT_FALSE(queue->isRunning());
    EXPECT_EQ(drains, 1);
    EXPECT_EQ(a->state(), State::canceled);
    EXPECT_EQ(b->state(), State::canceled);
}

TEST_F(ExportQueueTest, RetriedJobsRunBeforeLaterOnesAndOnlyFailedOrCanceledRetry) {
    failures["a_clean.wav"] = std::make_exception_ptr(Failure("Not readable."));
    auto holdB = gates.hold("export b_clean.wav");
    const auto a = queue->enqueue(request("a"));
    const auto b = queue->enqueue(request("b"));
    const auto c = queue->enqueue(request("c"));
    // Jobs run one at a time, so when b reaches its gate, a has already failed.
    runFor([&] { return holdB->reached(); });
    EXPECT_EQ(a->state(), State::failed);
    EXPECT_TRUE(a->access().empty());
    {
        // The lock is needed here: b's export reads failures on its way out of the gate.
        std::lock_guard lock(mutex);
        failures.clear();
    }
    queue->remove(*b);  // running: stays
    queue->retry(*b);  // not failed: nothing
    // Done while b is running, so a rejoins the current run. It must come before c, which has been
    // waiting since before the retry.
    queue->retryFailed();
    EXPECT_EQ(a->state(), State::queued);
    EXPECT_FALSE(a->error());
    EXPECT_FALSE(a->started());
    // One access for the source and one for the destination; both had been given up when the job
    // failed.
    EXPECT_EQ(a->access().size(), 2u);
    holdB->open();
    runFor([&] { return !queue->isRunning(); });
    const auto order = callsSoFar();
    // Each attempt logs a prepare and then an export, so the exports sit at the odd places. The
    // retried a is decoded afresh, which makes four attempts for three jobs.
    const std::vector<std::string> exports = {order[1], order[3], order[5], order[7]};
    EXPECT_EQ(exports, (std::vector<std::string>{"export a_clean.wav from VeskMedia-", "export b_clean.wav from VeskMedia-",
                                                 "export a_clean.wav from VeskMedia-",
                                                 "export c_clean.wav from VeskMedia-"}));
    queue->retry(*a);  // completed: final
    EXPECT_EQ(a->state(), State::completed);
    EXPECT_EQ(queue->jobs().size(), 3u);
    queue->clearFinished();
    EXPECT_TRUE(queue->jobs().empty());
}

TEST_F(ExportQueueTest, RemovingAQueuedJob) {
    auto gate = gates.hold("export a_clean.wav");
    const auto a = queue->enqueue(request("a"));
    const auto b = queue->enqueue(request("b"));
    runFor([&] { return gate->reached(); });
    queue->remove(*b);
    EXPECT_EQ(queue->jobs().size(), 1u);
    gate->open();
    runFor([&] { return !queue->isRunning(); });
    // Both calls belong to a, its prepare and its export; b never reached a service.
    EXPECT_EQ(callsSoFar().size(), 2u);
}

TEST_F(ExportQueueTest, JobsHoldAccessToTheirSourceAndDestinationOrTheGivenPlace) {
    std::vector<std::string> started, stopped;
    // The first hook answers whether access was granted and is made to refuse one file; the second
    // is called when a granted access ends.
    FileAccess::setHooks({[&](const std::filesystem::path& path) {
                              started.push_back(path.string());
                              return path.filename() != "refused.wav";
                          },
                          [&](const std::filesystem::path& path) { stopped.push_back(path.string()); }});
    auto gate = gates.hold("export a_clean.wav");
    const auto single = queue->enqueue(request("a"));
    auto inFolder = request("refused");
    // Given a place, the job opens "/out" itself and not the destination file inside it.
    const auto batch = queue->enqueue(inFolder, nullptr, std::filesystem::path("/out"));
    EXPECT_EQ(started, (std::vector<std::string>{"/media/a.wav", "/out/a_clean.wav", "/media/refused.wav", "/out"}));
    const auto* firstAccess = single->access()[0].get();
    single->beginAccess();  // held already: the same two, nothing started
    EXPECT_EQ(single->access()[0].get(), firstAccess);
    EXPECT_EQ(started.size(), 4u);
    EXPECT_FALSE(batch->access()[0]->active());

    runFor([&] { return gate->reached(); });
    // Only the waiting batch job is cancelled. The running one keeps both of its accesses until
    // its run ends, so /media/a.wav and /out/a_clean.wav are not among the stopped paths yet.
    queue->cancelRemaining();
    // The refused access stops nothing.
    EXPECT_EQ(stopped, (std::vector<std::string>{"/out"}));
    gate->open();
    runFor([&] { return !queue->isRunning(); });
    EXPECT_EQ(stopped, (std::vector<std::string>{"/out", "/media/a.wav", "/out/a_clean.wav"}));
    // The hooks refer to this test's local vectors, so they have to be gone before the fixture's
    // destructor runs the executor again.
    FileAccess::setHooks({});
}

TEST_F(ExportQueueTest, TimeEstimate) {
    auto holdA = gates.hold("export a_clean.wav");
    auto holdC = gates.hold("export c_clean.wav");
    const auto a = queue->enqueue(request("a", 60, 1));
    // Enqueued ahead of b so that it runs second. While c is measured, b waits with 120 s × 2
    // channels = 240 channel-seconds.
    const auto c = queue->enqueue(request("c", 40, 1));
    const auto b = queue->enqueue(request("b", 120, 2));
    runFor([&] { return holdA->reached(); });
    EXPECT_FALSE(queue->estimatedTimeRemaining(clock.wallNow()));  // preparing, no history
    // Job a covers 60 channel-seconds in these 30 s, which sets the history's rate at 30 / 60 =
    // 0.5 s for each channel-second.
    clock.advance(30s);
    holdA->open();
    // Between two runs: one timed job (rate 0.5), 280 channel-seconds queued.
    runFor([&] { return a->state() == State::completed && !queue->currentID(); });
    // c's 40 and b's 240 channel-seconds at 0.5 give 140 s.
    EXPECT_EQ(queue->estimatedTimeRemaining(clock.wallNow()), 140.0);

    runFor([&] { return holdC->reached(); });
    EXPECT_FALSE(queue->estimatedTimeRemaining(clock.wallNow()));  // preparing
    report("c_clean.wav", Stage::enhancing, 0.05);
    // A live rate taken this early would be 10 / (0.05 × 40) = 5 and would give 5 × 278 = 1390 s,
    // ten times the history's figure.
    clock.advance(10s);
    // Below a tenth done: the history's rate, 0.5 × (240 + 0.95 × 40).
    EXPECT_DOUBLE_EQ(*queue->estimatedTimeRemaining(clock.wallNow()), 139.0);
    // The figure the views show is taken when asked for, and kept.
    queue->refreshTimeLeft();
    EXPECT_DOUBLE_EQ(queue->timeLeft().value_or(0), 139.0);
    report("c_clean.wav", Stage::enhancing, 0.5);
    EXPECT_DOUBLE_EQ(queue->timeLeft().value_or(0), 139.0);
    // Live rate 10 / (0.5 × 40) = 0.5; remaining 240 + 20.
    EXPECT_DOUBLE_EQ(*queue->estimatedTimeRemaining(clock.wallNow()), 130.0);
    queue->refreshTimeLeft();
    EXPECT_DOUBLE_EQ(queue->timeLeft().value_or(0), 130.0);
    report("c_clean.wav", Stage::writing, 0.5);
    EXPECT_FALSE(queue->estimatedTimeRemaining(clock.wallNow())) << "writing for under two seconds";
    clock.advance(4s);
    // The fraction is the same as before and only the clock has moved, so the pace comes from the
    // time since writing began. The queued part adds 240 × 0.5 = 120 s to the 4 s.
    report("c_clean.wav", Stage::writing, 0.5);
    // Writing's own pace, 4 s for half: 4 s left, and the queued 240 at the history's 0.5.
    EXPECT_DOUBLE_EQ(*queue->estimatedTimeRemaining(clock.wallNow()), 124.0);
    holdC->open();
    runFor([&] { return !queue->isRunning(); });
    EXPECT_EQ(b->state(), State::completed);
    // Drained: no figure is left standing.
    EXPECT_FALSE(queue->timeLeft());
    // Nothing left: the floor of one second.
    EXPECT_EQ(queue->estimatedTimeRemaining(clock.wallNow()), 1.0);
}

TEST_F(ExportQueueTest, ALiveRateOverNoChannelsGivesNoEstimate) {
    auto gate = gates.hold("export a_clean.wav");
    const auto a = queue->enqueue(request("a", 40, 0));
    runFor([&] { return gate->reached(); });
    // Half done is far enough for a live rate, but the work done is 0.5 × 40 × 0 = 0
    // channel-seconds, so there is nothing to divide the 10 s by. No job has completed either, so
    // there is no history to fall back on.
    report("a_clean.wav", Stage::enhancing, 0.5);
    clock.advance(10s);
    EXPECT_FALSE(queue->estimatedTimeRemaining(clock.wallNow()));
    gate->open();
}

// Consecutive exports on one thread reuse that thread's heap; spread over the
// shared pool, every thread reached kept an export's worth of freed memory.
TEST(ExportQueueThreadTest, EveryStepOfEveryJobRunsOnTheGivenPool) {
    // The real services are only asked for their pool and never run: it has one thread, and a
    // second call hands out the same pool.
    const ExportServices real = realExportServices();
    ASSERT_NE(real.pool, nullptr);
    EXPECT_EQ(real.pool->size(), 1u);
    EXPECT_EQ(realExportServices().pool, real.pool);

    // One thread only, so the id fetched next is the one that every later task on this pool must
    // show. Declared before the queue, the pool also outlives it.
    WorkerPool pool(1);
    const auto poolThread = pool.submit([] { return std::this_thread::get_id(); }).get();
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    const auto record = [&] {
        std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
    };
    ExportServices services;
    services.prepare = [&](const std::filesystem::path& source, std::optional<std::int32_t>, const CancellationCheck&) {
        record();
        return fakePrepared(source);
    };
    services.exportRecording = [&](const PreparedMedia&, const ExportRequest&, const ProcessingProgressCallback&,
                                   const CancellationCheck&) { record(); };
    services.pool = &pool;
    ManualExecutor executor;
    ExportQueue queue(executor, services);
    for (const char* name : {"a", "b", "c"}) {
        ExportRequest request;
        request.source = std::string("/media/") + name + ".wav";
        request.destination = std::string("/out/") + name + "_clean.wav";
        queue.enqueue(request);
    }
    executor.runUntil([&] { return !queue.isRunning(); });
    EXPECT_EQ(queue.completedJobs(), 3);
    // Three jobs with one prepare and one export each make six records, all from the pool's
    // thread.
    EXPECT_EQ(threads, std::vector<std::thread::id>(6, poolThread));
}

TEST(ExportJobStateTest, NamesAndFinishedStates) {
    EXPECT_EQ(ExportJob::stateFromRawValue("canceling"), State::canceling);
    // Names are matched with their case, so a capital letter is enough to be refused.
    EXPECT_FALSE(ExportJob::stateFromRawValue("Queued"));
    EXPECT_FALSE(ExportJob::stateFromRawValue(""));
    // A job being cancelled is still running and may yet end as completed or failed, so it does
    // not count as finished.
    EXPECT_FALSE(ExportJob::isFinished(State::canceling));
    EXPECT_TRUE(ExportJob::isFinished(State::canceled));
    // Relies on the states being numbered from 0 without gaps and on failed being the last; a
    // state added after it would not be covered.
    for (int i = 0; i <= static_cast<int>(State::failed); ++i)
        EXPECT_EQ(ExportJob::stateFromRawValue(ExportJob::rawValue(static_cast<State>(i))), static_cast<State>(i));
}

}  // namespace
}  // namespace bc::testing
