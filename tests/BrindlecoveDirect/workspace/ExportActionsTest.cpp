// Single and batch exports, the drain, the idle release, sleep, quitting and
// the diagnostics.
#include "BrindlecoveDirect/workspace/WorkspaceFixture.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "engines/Enhance/EnhanceFailure.h"
#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"

namespace bc::testing {
namespace {

using Kind = DownloadState::Phase::Kind;
using State = ExportJob::State;
using namespace std::chrono_literals;

class ExportActionsTest : public WorkspaceFixture {
protected:
    // Creates the missing parent folders first, since an ofstream would fail silently without
    // them. The single byte is not real audio; it makes the path exist, and what the recording
    // contains comes from the fakes.
    std::filesystem::path file(const std::filesystem::path& relative) {
        const auto path = home() / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path;
    }
    // Registers what the fake reports for this path. Calling it again for the same path overwrites
    // the fields set here, and the returned reference points into the map, so a test can adjust
    // the entry further.
    MediaDescription& describe(const std::filesystem::path& url, std::vector<MediaTrack> tracks, bool video = false,
                               std::optional<std::string> issue = std::nullopt, std::optional<std::string> docType = {}) {
        auto& d = fakes.descriptions[url];
        d.url = url;
        d.duration = 2;
        d.audioTracks = std::move(tracks);
        d.hasVideo = video;
        d.videoExportIssue = std::move(issue);
        d.matroskaDocType = std::move(docType);
        return d;
    }
    // A failed ASSERT leaves just this helper, not the calling test, so the test goes on after the
    // failure is recorded.
    void openReady(const std::filesystem::path& url) {
        model->preview().open({url});
        runUntilIdle();
        ASSERT_TRUE(player->ready());
    }
    // File names without folders, in queue order. Finished jobs stay in the list, so a later
    // batch's names follow those of the earlier ones.
    std::vector<std::string> destinations() {
        std::vector<std::string> names;
        for (const auto& job : model->queue().jobs()) names.push_back(job->request().destination.filename().string());
        return names;
    }
    // Returns once the batch has been added, not once it has been exported. Callers that need the
    // files or the end of the run call drain() or finishRun() afterwards.
    void batchInto(const std::filesystem::path& folder) {
        fakes.folderPanelAnswer = folder;
        auto task = model->desk().exportBatch();
        runFor([&] { return task.done() && !model->desk().isAddingBatch(); });
    }
    void drain() {
        runFor([&] { return !model->queue().isRunning(); });
    }
    // Lets the run's jobs finish, moves the clock on, then lets the queue
    // drain: each run's finish times lie before its drain, as in real time.
    void finishRun() {
        // Looks at every job in the list, those of earlier runs included, and a cancelled job
        // counts as finished too. The check on the current job keeps the clock from moving while
        // one is still being worked on.
        runFor([&] {
            const auto& jobs = model->queue().jobs();
            return !model->queue().currentID() &&
                   std::all_of(jobs.begin(), jobs.end(), [](const auto& job) { return job->isFinished(); });
        });
        clock.advance(1s);
        drain();
    }
};

TEST_F(ExportActionsTest, ASingleExportProposesAFreeNameAndQueuesThePreparedRecording) {
    const auto source = file("talks/talk.wav");
    // With talk_clean.wav and talk_clean 2.wav both taken beside the source, the first free name
    // is talk_clean 3.wav.
    file("talks/talk_clean.wav");
    file("talks/talk_clean 2.wav");
    start();
    openReady(source);
    // Set while Studio is active. The first export has to ignore this value and the later Fast
    // export has to use it, so one setting covers both models.
    player->setAmount(0.3f);
    model->desk().showExportSheet();
    EXPECT_EQ(model->sheets().sheet(), WorkspaceSheet::exportOptions);
    // Placed before the export starts, so that the job stops at the gate and its request can be
    // read while it is still in the queue. The gate is named after the destination's file name.
    auto hold = fakes.gates.hold("export:out.wav");
    fakes.exportPanelAnswer = home() / "out.wav";
    auto task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    EXPECT_EQ(fakes.exportPanelProposals, (std::vector<std::string>{"talk_clean 3.wav"}));
    EXPECT_FALSE(model->sheets().sheet());
    EXPECT_TRUE(model->desk().showQueue());
    ASSERT_EQ(model->queue().jobs().size(), 1u);
    const auto& request = model->queue().jobs()[0]->request();
    EXPECT_EQ(request.source, source);
    EXPECT_EQ(request.amount, 1.0f);  // studio always applies fully
    EXPECT_EQ(request.weights, "/models/Studio");
    // The source was not passed to describe(), so track 1 and one second are not values from
    // there; describe() would have set a duration of 2.
    EXPECT_EQ(request.trackID, 1);
    EXPECT_EQ(request.duration, 1.0);
    EXPECT_FALSE(request.video);
    runFor([&] { return hold->reached(); });
    EXPECT_FALSE(fakes.called("export-prepare:" + source.string()));  // handed over, not decoded again
    hold->open();
    drain();
    EXPECT_EQ(model->desk().lastExport(), home() / "out.wav");

    // Fast takes the preview's amount.
    model->preview().chooseModel(SpeechModel::fast);
    // The change of model has to settle before the export, which takes its settings from the
    // preview.
    runUntilIdle();
    fakes.exportPanelAnswer = home() / "out2.wav";
    task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    EXPECT_EQ(model->queue().jobs()[1]->request().amount, 0.3f);
    // The panel opened beside the recording, then where the last export went,
    // proposing a name that is free there.
    EXPECT_EQ(fakes.exportPanelFolders, (std::vector<std::filesystem::path>{home() / "talks", home()}));
    // The names taken earlier lie in talks/, while this panel opens in the home folder where
    // out.wav went. The plain name is free there, so the numbering starts over.
    EXPECT_EQ(fakes.exportPanelProposals.back(), "talk_clean.wav");
    drain();
}

TEST_F(ExportActionsTest, TheFolderPanelStartsBesideTheRecordingThenWhereTheLastExportWent) {
    start();
    openReady(file("talks/a.wav"));
    // Both targets have to exist before the batches pick them.
    for (const char* name : {"out", "again"}) std::filesystem::create_directories(home() / name);
    batchInto(home() / "out");
    batchInto(home() / "again");
    // Each entry is the folder the panel was opened in, not the answer it gave: the first batch
    // starts beside the recording, and the second starts in the folder the first one chose.
    EXPECT_EQ(fakes.folderPanelFolders, (std::vector<std::filesystem::path>{home() / "talks", home() / "out"}));
    // A single export after a batch starts in the batch's folder too.
    fakes.exportPanelAnswer = std::nullopt;
    // The panel is cancelled, but the folder it opened in has been recorded by then, which is all
    // this part needs.
    auto task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    EXPECT_EQ(fakes.exportPanelFolders, (std::vector<std::filesystem::path>{home() / "again"}));
    drain();
}

// The proposal lowercases the source's extension, so Clip.MOV becomes Clip_clean.mov. With video
// export off, the same kind of recording gets the audio format's extension, here .wav.
TEST_F(ExportActionsTest, VideoExportsTakeTheRecordingsVideoExtension) {
    const struct {
        const char* name;
        bool exportVideo;
        const char* proposal;
        bool video;
    } cases[] = {{"Clip.MOV", true, "Clip_clean.mov", true},
                 {"Clip.MP4", true, "Clip_clean.mp4", true},
                 {"Clip.mp4", false, "Clip_clean.wav", false}};
    start();
    for (const auto& c : cases) {
        const auto source = file(c.name);
        describe(source, {MediaTrack{1, "Sound", 2, 48000}}, true);
        openReady(source);
        model->desk().setExportVideo(c.exportVideo);
        fakes.exportPanelAnswer = std::nullopt;  // cancelled: nothing queued
        auto task = model->desk().exportRecording();
        runFor([&] { return task.done(); });
        // The fake keeps the proposals of all rounds, so the last one belongs to this case.
        EXPECT_EQ(fakes.exportPanelProposals.back(), c.proposal);
        EXPECT_TRUE(model->queue().jobs().empty());
    }
}

TEST_F(ExportActionsTest, AMissingModelStopsTheExportWithItsSentence) {
    start();
    openReady(file("talk.wav"));
    // Removed after the preview is ready, so the opening succeeds and the export itself has to
    // notice the missing files. The panel has an answer waiting, so an empty queue is not the
    // result of a cancelled panel.
    fakes.studioPresent = false;
    fakes.exportPanelAnswer = home() / "out.wav";
    auto task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    EXPECT_EQ(model->preview().failure(), "Studio’s files are missing from this copy of Brindlecove. Reinstall the app to restore them.");
    EXPECT_TRUE(model->queue().jobs().empty());
}

TEST_F(ExportActionsTest, BatchNamesNeverTakeAnExistingFileOrAQueuedDestination) {
    const auto fresh = home() / "fresh";
    std::filesystem::create_directories(fresh);
    // These two matter to the last batch below; the first two batches go into the empty folder.
    file("out/Talk_clean.wav");
    file("out/Talk_clean 2.wav");
    const auto talk = file("a/Talk.m4a");
    const auto lower = file("b/talk.mov");
    // Two spellings of one visible name: the bytes C3 A9 here, and a plain e followed by CC 81 on
    // the next line. A byte-by-byte comparison would take them for different names and give both
    // the plain one.
    const auto precomposed = file("c/Caf\xc3\xa9.wav");  // é as one code point
    const auto decomposed = file("d/Cafe\xcc\x81.wav");  // e + combining accent
    for (const auto& f : {talk, precomposed, decomposed}) describe(f, {MediaTrack{1, "Sound", 1, 48000}});
    describe(lower, {MediaTrack{1, "Sound", 2, 48000}}, true);
    start();
    model->preview().open({talk, lower, precomposed, decomposed});
    runUntilIdle();
    // Without the picture the .mov is exported as .wav, so talk.mov and Talk.m4a compete for the
    // same name. Keeping the video would give them different extensions and no clash.
    model->desk().setBatchKeepVideo(false);
    // The same four recordings are exported three times, so sources that already have a completed
    // job must stay in the batch.
    model->desk().setBatchSkipExisting(false);
    // The first export waits at its gate while the others are named, so the suffix 2 has to come
    // from the queued destinations and not from a file already written.
    auto hold = fakes.gates.hold("export:Talk_clean.wav");
    batchInto(fresh);
    // Keys ignore case and Unicode composition.
    EXPECT_EQ(destinations(), (std::vector<std::string>{"Talk_clean.wav", "talk_clean 2.wav", "Caf\xc3\xa9_clean.wav",
                                                        "Cafe\xcc\x81_clean 2.wav"}));
    EXPECT_FALSE(model->desk().isAddingBatch());
    hold->open();
    drain();

    // Finished jobs keep their names even when their files are gone.
    for (const auto& job : model->queue().jobs()) std::filesystem::remove(job->request().destination);
    batchInto(fresh);
    auto names = destinations();
    // Skips the four jobs of the first batch. Talk_clean and talk_clean 2 count as taken for both
    // spellings of the case, so the next two numbers are 3 and 4, and the two accented names go
    // the same way.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.end()),
              (std::vector<std::string>{"Talk_clean 3.wav", "talk_clean 4.wav", "Caf\xc3\xa9_clean 3.wav",
                                        "Cafe\xcc\x81_clean 4.wav"}));
    drain();

    // Files already in the folder are never replaced.
    batchInto(home() / "out");
    names = destinations();
    // Index 8 is the first job of the third batch, after two batches of four. The other folder has
    // used numbers up to 4, yet this one continues from its own two files with 3, so names are
    // reserved per folder.
    EXPECT_EQ(names[8], "Talk_clean 3.wav");
    drain();
}

TEST_F(ExportActionsTest, BatchChoosesTracksKindsAndHandsOverThePreparedSelection) {
    const auto surround = file("surround.wav");
    const auto twoTracks = file("two.mov");
    const auto webm = file("clip.webm");
    const auto troubled = file("troubled.mov");
    const auto unreadable = file("unreadable.wav");
    // One recording for each path through the batch: a six-channel track, two tracks with a
    // picture that can't be copied, a WebM video, a single track with the same picture problem,
    // and a file with no description at all.
    describe(surround, {MediaTrack{1, "5.1", 6, 48000}});
    describe(twoTracks, {MediaTrack{1, "English", 2, 48000}, MediaTrack{2, "Commentary", 1, 48000}}, true,
             "This picture can't be copied.");
    describe(webm, {MediaTrack{3, "Opus", 2, 48000}}, true, std::nullopt, "webm");
    describe(troubled, {MediaTrack{1, "Sound", 1, 48000}}, true, "This picture can't be copied.");
    start();
    model->preview().open({surround, twoTracks, webm, troubled, unreadable});
    runUntilIdle();
    // Selecting the second track prepares it, and the batch must then export this choice instead
    // of the first track. The wait below matters, because the batch can hand over just what has
    // finished preparing.
    model->preview().select(twoTracks, 2);
    runUntilIdle();
    ASSERT_EQ(model->preview().prepared()->trackID(), 2);
    // With the first job stopped at its gate the jobs behind it wait, so the recording handed to
    // the second one can still be compared with the preview's.
    auto hold = fakes.gates.hold("export:surround_clean.wav");
    batchInto(home() / "out");
    ASSERT_EQ(model->queue().jobs().size(), 5u);
    const auto& jobs = model->queue().jobs();
    // The six-channel track is requested without a track id and with one channel, while the stereo
    // and mono tracks below keep their ids.
    EXPECT_EQ(jobs[0]->request().trackID, std::nullopt);
    EXPECT_EQ(jobs[0]->request().channels, 1);
    EXPECT_EQ(jobs[1]->request().trackID, 2);
    EXPECT_EQ(jobs[1]->request().channels, 1);
    // The picture can't be copied, so the job falls back to sound alone and its name ends in .wav
    // instead of .mov.
    EXPECT_FALSE(jobs[1]->request().video);
    EXPECT_EQ(jobs[1]->request().destination.filename(), "two_clean.wav");
    EXPECT_EQ(jobs[1]->prepared(), model->preview().prepared());
    EXPECT_EQ(jobs[2]->request().destination.filename(), "clip_clean.webm");
    EXPECT_TRUE(jobs[2]->request().video);
    EXPECT_EQ(jobs[2]->request().trackID, 3);
    EXPECT_EQ(jobs[3]->request().destination.filename(), "troubled_clean.wav");
    // A recording that can't be described is still queued, with no track and a duration of 0, so
    // one such file does not hold up the rest of the batch.
    EXPECT_EQ(jobs[4]->request().trackID, std::nullopt);
    EXPECT_EQ(jobs[4]->request().duration, 0.0);
    EXPECT_EQ(jobs[4]->accessURL(), home() / "out");
    hold->open();
    drain();
    EXPECT_FALSE(fakes.called("export-prepare:" + twoTracks.string()));

    // Skipping: a completed job's source is left out, a failed one offered again.
    EXPECT_TRUE(model->desk().batchCandidates().empty());
    model->desk().setBatchSkipExisting(false);
    // With skipping off all five sources are candidates again, which shows that the empty list
    // above came from the setting and not from a lost session list.
    EXPECT_EQ(model->desk().batchCandidates().size(), 5u);
}

TEST_F(ExportActionsTest, CancellingWhileTheThirdOfTenIsDescribedQueuesNothing) {
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 10; ++i) files.push_back(file("r" + std::to_string(i) + ".wav"));
    start();
    model->preview().open(files);
    runUntilIdle();
    // Installed after the opening has settled, so it is the batch that runs into it.
    auto third = fakes.gates.hold("describe:" + files[2].string());
    fakes.folderPanelAnswer = home() / "out";
    auto task = model->desk().exportBatch();
    runFor([&] { return third->reached(); });
    EXPECT_TRUE(model->desk().isAddingBatch());
    // The gate is not opened in this test, so the batch has to end through the cancellation and
    // not because the description arrived.
    model->desk().cancelRemainingExports();
    runFor([&] { return !model->desk().isAddingBatch(); });
    // Two recordings had been described by now, yet no job exists: the batch queues its jobs after
    // going through the files, not one by one along the way.
    EXPECT_TRUE(model->queue().jobs().empty());
    EXPECT_FALSE(model->preview().failure());
    // The fourth file is untouched, so the loop stopped at the third instead of running on and
    // discarding its results.
    EXPECT_FALSE(fakes.called("describe:" + files[3].string()));
}

TEST_F(ExportActionsTest, BatchWithEnhanceMissingQueuesNothing) {
    // Runs as part of start(), so it has to be assigned before it. Enhance must be installed at
    // first, or it could not become the active model.
    prepareDownloads = [](FakeDownloads& d) { d.setPhase(Kind::installed); };
    start();
    model->preview().open({file("a.wav")});
    runUntilIdle();
    model->preview().chooseModel(SpeechModel::enhance);
    runUntilIdle();
    // The model disappears after it was chosen, which leaves the batch to find out. The failure
    // shown is the text of the Enhance error itself.
    downloads->setPhase(Kind::notInstalled);
    batchInto(home() / "out");
    EXPECT_EQ(model->preview().failure(), EnhanceFailure::modelUnavailable().what());
    EXPECT_TRUE(model->queue().jobs().empty());
}

TEST_F(ExportActionsTest, DrainCountsEachRunOnceRevealsAndAnnounces) {
    const auto a = file("a.wav");
    const auto b = file("b.wav");
    preferences.setBool("revealAfterExport", true);
    preferences.setBool("notifyWhenFinished", true);
    start();
    model->preview().open({a, b});
    runUntilIdle();
    // The second batch exports the same two recordings again, and skipping would leave it with
    // nothing to do.
    model->desk().setBatchSkipExisting(false);
    batchInto(home() / "one");
    finishRun();
    batchInto(home() / "two");  // a second completed export of the selection, later in the list
    finishRun();
    EXPECT_EQ(model->desk().lastExport(), home() / "two" / "a_clean.wav");
    // Two files in two runs give four. If a run counted the jobs of earlier runs again, the total
    // would be 2 + 4 = 6, both here and in the review count.
    EXPECT_EQ(fakes.revealed.size(), 4u);
    EXPECT_EQ(model->desk().reviewPolicy().successfulExports, 4);
    ASSERT_EQ(fakes.notifications.size(), 2u);
    // The notification sums up the whole list, not just the run that ended: after the second run
    // of two it says 4 completed.
    EXPECT_EQ(fakes.notifications[1], std::make_pair(std::string("Brindlecove exports finished"),
                                                     std::string("4 completed · 0 failed · 0 canceled")));
    EXPECT_FALSE(model->desk().reviewRequestPending());  // one day only
    EXPECT_TRUE(decodeRecents(*preferences.data("recentMedia")));
    EXPECT_TRUE(ReviewPromptPolicy::fromJson(*preferences.data("reviewPromptPolicy")));

    // A run whose only job was cancelled: nothing counted or revealed, still announced.
    clock.advance(std::chrono::hours(48));
    // The held export is cancelled in the middle of its work, so it ends as canceled and leaves
    // the completed count at 4.
    auto hold = fakes.gates.hold("export:b_clean.wav");
    model->preview().select(b);
    runUntilIdle();
    fakes.exportPanelAnswer = home() / "three" / "b_clean.wav";
    std::filesystem::create_directories(home() / "three");
    auto task = model->desk().exportRecording();
    runFor([&] { return hold->reached(); });
    model->queue().cancel();
    finishRun();
    EXPECT_EQ(fakes.revealed.size(), 4u);
    EXPECT_EQ(model->desk().reviewPolicy().successfulExports, 4);
    ASSERT_EQ(fakes.notifications.size(), 3u);
    EXPECT_EQ(fakes.notifications[2].second, "4 completed · 0 failed · 1 canceled");
    // The latest completed export of the selection, from any run.
    EXPECT_EQ(model->desk().lastExport(), home() / "two" / "b_clean.wav");

    // An export on another day with nothing failed: the review is due.
    fakes.exportPanelAnswer = home() / "three" / "b_clean 2.wav";
    task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    finishRun();
    // A fifth export two days after the first four makes the review due. The cancelled job still
    // in the list does not stand in the way.
    EXPECT_TRUE(model->desk().reviewRequestPending());
    model->desk().markReviewPrompted();
    EXPECT_FALSE(model->desk().reviewRequestPending());
    EXPECT_EQ(model->desk().reviewPolicy().lastPromptVersion, "1.4");
    // The stored record must equal the one in memory, or the prompt could come back after a
    // restart.
    EXPECT_EQ(ReviewPromptPolicy::fromJson(*preferences.data("reviewPromptPolicy")), model->desk().reviewPolicy());
}

TEST_F(ExportActionsTest, IdleReleaseFollowsTheClockAndTheSetting) {
    start();
    openReady(file("a.wav"));
    ASSERT_TRUE(model->housekeeping().idleRelease());
    settle();  // the release's sleep has begun
    // The limit is 120 seconds: nothing is released at 119, and one more second triggers it.
    clock.advance(119s);
    settle();
    EXPECT_EQ(fakes.releases, 0);
    clock.advance(1s);
    runFor([&] { return fakes.releases == 1; });

    // Busy when it fires: nothing released, not retried.
    model->housekeeping().scheduleIdleRelease();
    auto hold = fakes.gates.hold("enhance:fast:key:a.wav:48000:1");
    model->preview().chooseModel(SpeechModel::fast);
    runFor([&] { return hold->reached(); });
    // Scheduled again with the enhancement held at its gate, so that the 120 seconds below run out
    // while the model is in use.
    model->housekeeping().scheduleIdleRelease();
    settle();
    clock.advance(120s);
    settle();
    EXPECT_EQ(fakes.releases, 1);
    hold->open();
    runUntilIdle();  // its end schedules a new release

    preferences.setBool("idleModelUnload", false);
    // The preference alone does not reach the running countdown; this call makes it take effect.
    // The cancelled task stays readable, and 200 seconds, well past the limit, release nothing.
    model->housekeeping().idleUnloadChanged();
    settle();
    EXPECT_TRUE(model->housekeeping().idleRelease()->isCancelled());
    clock.advance(200s);
    settle();
    EXPECT_EQ(fakes.releases, 1);
    // A missing preference counts as on, so removing it starts a new countdown of 120 seconds.
    preferences.remove("idleModelUnload");
    model->housekeeping().idleUnloadChanged();
    settle();
    clock.advance(120s);
    runFor([&] { return fakes.releases == 2; });
}

TEST_F(ExportActionsTest, SleepPausesAPlayingPreviewOnly) {
    start();
    openReady(file("a.wav"));
    // A marker: if the handler touched a preview that isn't playing, this text would be replaced.
    model->preview().setStatus("before");
    fakes.sleepHandler();
    settle();
    EXPECT_EQ(model->preview().status(), "before");
    player->play();
    fakes.sleepHandler();
    settle();
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(model->preview().status(), "Playback paused after a sleep/wake event. Press Space to resume.");
}

// Three kinds of work are stopped halfway at the same time: an export, a batch still describing
// its files, and the decoding of a new selection. The gates stay closed, so quitting has to end
// each by cancelling it.
TEST_F(ExportActionsTest, QuittingMidExportCancelsInOrderAndLeavesNoDecodedCopy) {
    const auto a = file("a.wav");
    const auto b = file("b.wav");
    const auto c = file("c.wav");
    start();
    model->preview().open({a, b, c});
    runUntilIdle();
    model->desk().setBatchSkipExisting(false);
    auto exporting = fakes.gates.hold("export:a_clean.wav");
    batchInto(home() / "one");
    runFor([&] { return exporting->reached(); });
    // Set once the first batch has described its files, so that the second batch is the one that
    // stops here, with its first file done and nothing queued yet.
    auto describing = fakes.gates.hold("describe:" + b.string());
    fakes.folderPanelAnswer = home() / "two";
    auto batch = model->desk().exportBatch();
    runFor([&] { return describing->reached(); });
    auto decoding = fakes.gates.hold("prepare:" + c.string());
    model->preview().select(c);
    runFor([&] { return decoding->reached(); });
    // Remembered because the cancelled queue also drains, and that drain must not be handled like
    // the end of an ordinary run.
    const auto drainsBefore = model->desk().lastDrain();

    auto quit = spawn(executor, model->cancelAllWork());
    runFor([&] { return quit.done(); });
    EXPECT_TRUE(model->isQuitting());
    // These are the three jobs of the first batch.
    EXPECT_EQ(model->queue().jobs().size(), 3u);  // the second batch added nothing
    for (const auto& job : model->queue().jobs()) EXPECT_TRUE(job->isFinished());
    EXPECT_EQ(model->desk().lastDrain(), drainsBefore);  // the drain during quitting does nothing
    EXPECT_FALSE(model->preview().prepared());
    EXPECT_FALSE(player->ready());
    // The models go last, after the work that could still be using them has ended.
    EXPECT_EQ(fakes.calls.back(), "releaseModels");
    for (const auto& folder : fakes.preparedFolders) EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
}

TEST_F(ExportActionsTest, TheImmediateQuitDropsTheDecodedCopy) {
    start();
    openReady(file("a.wav"));
    // Copied now, because the prepared recording that knows the path is gone after the release.
    const auto folder = model->preview().prepared()->folder();
    model->releaseForQuit();
    settle();
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_FALSE(player->ready());
}

TEST_F(ExportActionsTest, NotificationPermission) {
    start();
    auto run = [&](bool enabled) {
        auto task = spawn(executor, model->housekeeping().setNotifyWhenFinished(enabled));
        runFor([&] { return task.done(); });
    };
    // Stored as on beforehand, so that the false read after the failed request shows it was
    // switched back and not merely absent.
    preferences.setBool("notifyWhenFinished", true);
    fakes.permission = std::nullopt;  // the probe fails
    run(false);  // off: nothing at all
    EXPECT_FALSE(model->housekeeping().notificationError());
    run(true);
    EXPECT_EQ(model->housekeeping().notificationError(), "The notification server did not answer.");
    EXPECT_EQ(preferences.boolValue("notifyWhenFinished"), false);
    fakes.permission = NotificationPermission::refused;
    run(true);
    // A refusal has its own sentence, different from a server that gives no answer, because the
    // user can do something about it.
    EXPECT_EQ(model->housekeeping().notificationError(), "Notifications are disabled. You can enable them in system settings.");
    fakes.permission = NotificationPermission::granted;
    // The failures above turned the preference off, so it is set again before the successful
    // request, which must keep it and clear the old error.
    preferences.setBool("notifyWhenFinished", true);
    run(true);
    EXPECT_FALSE(model->housekeeping().notificationError());
    EXPECT_EQ(preferences.boolValue("notifyWhenFinished"), true);
}

TEST_F(ExportActionsTest, HousekeepingRefusesWhileWorkIsPending) {
    start();
    openReady(file("a.wav"));
    auto hold = fakes.gates.hold("export:out.wav");
    fakes.exportPanelAnswer = home() / "out.wav";
    auto task = model->desk().exportRecording();
    // The export waits at its gate, which is the pending work. The status set next is a marker
    // that a refused release must leave alone.
    runFor([&] { return hold->reached(); });
    model->preview().setStatus("busy");
    auto release = spawn(executor, model->housekeeping().releaseAudioCache());
    runFor([&] { return release.done(); });
    EXPECT_EQ(model->preview().status(), "busy");
    EXPECT_TRUE(model->preview().prepared());
    hold->open();
    drain();
    release = spawn(executor, model->housekeeping().releaseAudioCache());
    runFor([&] { return release.done(); });
    EXPECT_EQ(model->preview().status(), "Audio cache released. Open or select a recording to continue.");
    EXPECT_FALSE(model->preview().selected());
    // One clear in total: the refused request did not get as far as the cache.
    EXPECT_EQ(fakes.cacheClears, 1);

    downloads->setPhase(Kind::installed);
    // Makes the fake removal throw. The message must reach the preview as a failure, without the
    // sentence that reports success.
    downloads->removeFailure = std::make_exception_ptr(Failure("The model folder could not be removed."));
    auto removal = spawn(executor, model->housekeeping().removeEnhance());
    runFor([&] { return removal.done(); });
    EXPECT_EQ(model->preview().failure(), "The model folder could not be removed.");
    EXPECT_NE(model->preview().status(), "Enhance was removed from this computer. Download it again any time.");
    // A null exception pointer means no failure, so the same call now succeeds.
    downloads->removeFailure = nullptr;
    removal = spawn(executor, model->housekeeping().removeEnhance());
    runFor([&] { return removal.done(); });
    EXPECT_EQ(model->preview().status(), "Enhance was removed from this computer. Download it again any time.");
}

TEST_F(ExportActionsTest, Diagnostics) {
    // 33 shifted by 29 is 33 halves of a GiB. The report gives whole GiB and must say 16 here, not
    // 17.
    fakes.memory = (33ull << 29);  // 16.5 GiB
    start();
    model->preview().setPolish(PolishSettings::Strength::strong, PolishSettings::Target::broadcast);
    auto json = nlohmann::json::parse(model->housekeeping().diagnosticsText());
    // The exact number of fields, checked again on the saved file below. Adding or removing a
    // field means changing both.
    EXPECT_EQ(json.size(), 15u);
    EXPECT_EQ(json["memoryGiB"], 16);
    EXPECT_EQ(json["voicePolish"], "strong / broadcast");
    EXPECT_EQ(json["models"], nlohmann::json::array({"studio-v4", "enhance-v3 (not installed)", "fast-fp32"}));
    EXPECT_EQ(json["selectedModel"], "studio-v4");
    EXPECT_EQ(json["architecture"], "x86_64");
    EXPECT_EQ(json["chip"], "Test CPU @ 3.0GHz");
    EXPECT_EQ(json["appVersion"], "1.4");
    EXPECT_EQ(json["automaticUploads"], false);
    EXPECT_EQ(json["mediaProcessing"], "local");
    EXPECT_EQ(json["queueCompleted"], 0);
    model->preview().setPolishEnabled(false);
    fakes.studioPresent = false;
    // The text is built anew on each call, so the changed polish and the missing files show up
    // without a restart.
    json = nlohmann::json::parse(model->housekeeping().diagnosticsText());
    EXPECT_EQ(json["voicePolish"], "off");
    EXPECT_EQ(json["models"][0], "studio-v4 (files missing)");

    fakes.diagnosticsPanelAnswer = home() / "Brindlecove-diagnostics.json";
    auto save = model->housekeeping().saveDiagnostics();
    runFor([&] { return save.done(); });
    EXPECT_EQ(nlohmann::json::parse(fs::readFile(*fakes.diagnosticsPanelAnswer, 1 << 20)).size(), 15u);

    // A folder that cannot be written (here: a file in its place).
    const auto notAFolder = home() / "notes.txt";
    // A path that leads through a regular file can't be opened by any user, root included, whereas
    // a folder without write permission would not stop root.
    std::ofstream(notAFolder) << "notes";
    // Counted after notes.txt is created, so an equal count at the end means the failed save left
    // no partial or temporary file behind.
    const auto before = std::distance(std::filesystem::directory_iterator(home()), {});
    model->housekeeping().writeDiagnostics(notAFolder / "d.json");
    EXPECT_EQ(model->preview().failure(), "Diagnostics could not be saved. Choose a writable folder.");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home()), {}), before);
}

TEST_F(ExportActionsTest, HelpTextFollowsThisPlatformsWords) {
    start();
    const auto text = model->housekeeping().helpInformativeText();
    EXPECT_NE(text.find("(optional, a one-time 584.5 MB download, then offline)"), std::string::npos);
    // The shortcuts must use Ctrl, and the check below makes sure that no Command symbol from
    // macOS is left in the text.
    EXPECT_NE(text.find(" Ctrl+O Open · Space Play/Pause · Ctrl+B Original / Cleaned"), std::string::npos);
    EXPECT_EQ(text.find("⌘"), std::string::npos);
}

// The whole help text of a build with every model, as the reader sees it.
TEST_F(ExportActionsTest, HelpTextReadsWhole) {
    start();
    // The compiler joins the pieces into one string, so each has to carry its own space at the
    // break, and a blank line between paragraphs needs both newlines.
    EXPECT_EQ(model->housekeeping().helpInformativeText(),
              "Open audio or video. Brindlecove cleans the whole recording, then you can play all of it and use Listen "
              "to compare the original with each cleanup model at the same position. The model you last chose is the "
              "one used for export.\n\n"
              "Studio (recommended) gives a clear, studio-quality voice: it removes noise and room echo and restores "
              "detail. It is included in the app and works offline. Studio always applies fully.\n\n"
              "Enhance (optional, a one-time 584.5 MB download, then offline) is for recordings with light noise: it "
              "removes the noise and rebuilds the voice so it sounds clearer and fuller. Because it rebuilds the voice, "
              "it can occasionally change a word, most often where the noise is heavy, so listen before you publish. "
              "Enhance always applies fully.\n\n"
              "Fast is a quicker, lighter filter and the one to use for a partial cleanup blend.\n\n"
              "Voice polish (on by default) adds clarity, steadier levels and a standard loudness, and applies to "
              "preview and export alike. Export processes the whole recording. Audio exports are WAV, M4A, or Opus "
              "(.opus, or WebM) with a choice of quality; Opus recordings in Ogg or WebM open too, and so do MKV "
              "videos. Batch Export adds all session recordings to a sequential queue with the current settings; "
              "queued settings do not change when you edit another file.\n\n"
              "Speech enhancement may reduce quiet background voices and music. Video passthrough copies the picture "
              "untouched for H.264, HEVC (including HDR and Dolby Vision) and ProRes in MP4/MOV, including iPhone "
              "metadata tracks; other files can use Audio Only. MKV and WebM videos keep every track and the picture "
              "untouched, with the cleaned audio in Opus.\n\n"
              "Files are processed locally. No Brindlecove account or media upload is needed. Ctrl+O Open · Space "
              "Play/Pause · Ctrl+B Original / Cleaned · Alt+Ctrl+1 Studio · Alt+Ctrl+2 Fast · Alt+Ctrl+3 Enhance · "
              "Ctrl+E Export.");
}

}  // namespace
}  // namespace bc::testing
