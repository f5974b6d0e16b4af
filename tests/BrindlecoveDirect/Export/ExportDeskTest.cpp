// Single and batch exports and the drain: names, folders, kinds, tracks,
// the review record and the reveal.
#include "BrindlecoveDirect/support/ExportFixture.h"
#include "BrindlecoveDirect/Export/ExportNames.h"

#include <cstdlib>

#include "engines/Enhance/EnhanceFailure.h"
#include "platform/errors/Failure.h"
#include "platform/fs/StandardFolders.h"

namespace bc::testing {
namespace {

using Kind = models::DownloadState::Phase::Kind;

// The tests put files and fake answers in place, start the model and then run one command's task
// with runFor or the queued jobs with drain. A finished export task means the panel was answered
// and the job queued or refused, not that a file was written.
class ExportDeskTest : public ExportFixture {
protected:
    // "talks/talk.wav" open, beside a taken "taken.wav"; a folder "locked"
    // that takes no files.
    std::filesystem::path openBesideTakenAndLocked() {
        const auto source = file("talks/talk.wav");
        file("talks/taken.wav");
        std::filesystem::create_directories(home() / "locked");
        start();
        openReady(source);
        // The lock is an entry in the fake, not a permission on disk, so a test can lock and free
        // a folder while it runs.
        fakes.lockedFolders = {home() / "locked"};
        return source;
    }
};

TEST_F(ExportDeskTest, ASingleExportProposesAFreeNameAndQueuesThePreparedRecording) {
    const auto source = file("talks/talk.wav");
    // With the plain name and number 2 both taken, the first free proposal is “talk_clean 3.wav”;
    // numbering starts at 2.
    file("talks/talk_clean.wav");
    file("talks/talk_clean 2.wav");
    start();
    openReady(source);
    // A value other than 1.0 tells the two models apart later: the Studio request must ignore it
    // and the Fast request must carry it.
    player->setAmount(0.3f);
    // The user collapsed the queue panel: an export leaves it so.
    model->desk().setShowQueue(false);
    model->desk().showExportSheet();
    EXPECT_EQ(model->sheets().sheet(), sheets::WorkspaceSheet::exportOptions);
    // The gate is set before the export starts and is keyed by the destination's file name. It
    // keeps the job unfinished while its request is inspected, and must be opened before drain,
    // which waits for the queue.
    auto hold = fakes.gates.hold("export:out.wav");
    fakes.exportPanelAnswer = home() / "out.wav";
    auto task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    EXPECT_EQ(fakes.exportPanelProposals, (std::vector<std::string>{"talk_clean 3.wav"}));
    EXPECT_FALSE(model->sheets().sheet());
    EXPECT_FALSE(model->desk().showQueue());
    ASSERT_EQ(model->queue().jobs().size(), 1u);
    const auto& request = model->queue().jobs()[0]->request();
    EXPECT_EQ(request.source, source);
    EXPECT_EQ(request.amount, 1.0f);  // studio always applies fully
    EXPECT_EQ(request.weights, "/models/Studio");
    EXPECT_EQ(request.trackID, 1);
    EXPECT_EQ(request.duration, 1.0);
    EXPECT_FALSE(request.video);
    // Waiting until the job reaches its export step gives the next check its meaning: a separate
    // preparation of the source would have been recorded by then.
    runFor([&] { return hold->reached(); });
    EXPECT_FALSE(fakes.called("export-prepare:" + source.string()));  // handed over, not decoded again
    hold->open();
    drain();
    EXPECT_EQ(model->desk().lastExport(), home() / "out.wav");

    // Fast takes the preview's amount.
    model->preview().chooseModel(SpeechModel::fast);
    runUntilIdle();
    fakes.exportPanelAnswer = home() / "out2.wav";
    task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    // Finished jobs stay in the list, so the second export is at index 1.
    EXPECT_EQ(model->queue().jobs()[1]->request().amount, 0.3f);
    // The panel opened beside the recording, then where the last export went,
    // proposing a name that is free there.
    EXPECT_EQ(fakes.exportPanelFolders, (std::vector<std::filesystem::path>{home() / "talks", home()}));
    EXPECT_EQ(fakes.exportPanelProposals.back(), "talk_clean.wav");
    drain();
}

TEST_F(ExportDeskTest, TheFolderPanelStartsBesideTheRecordingThenWhereTheLastExportWent) {
    start();
    openReady(file("talks/a.wav"));
    for (const char* name : {"out", "again"}) std::filesystem::create_directories(home() / name);
    batchInto(home() / "out");
    batchInto(home() / "again");
    // The first panel has no earlier export to follow and opens beside the recording. The second
    // opens in the first batch's folder, though this test calls no drain between the two.
    EXPECT_EQ(fakes.folderPanelFolders, (std::vector<std::filesystem::path>{home() / "talks", home() / "out"}));
    // A single export after a batch starts in the batch's folder too.
    fakes.exportPanelAnswer = std::nullopt;
    auto task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    // The panel's folder is recorded even though its answer is a cancellation, so the start folder
    // can be checked without queueing a third export.
    EXPECT_EQ(fakes.exportPanelFolders, (std::vector<std::filesystem::path>{home() / "again"}));
    drain();
}

TEST_F(ExportDeskTest, VideoExportsTakeTheRecordingsVideoExtension) {
    // The stem keeps its letter case while the extension is written in lower case: “Clip.MOV”
    // proposes “Clip_clean.mov”. With video export off, the same kind of source proposes the audio
    // format's extension instead.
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
        // Set anew for each case, since the choice lives in the desk and would otherwise carry
        // over from the previous recording.
        model->desk().setExportVideo(c.exportVideo);
        fakes.exportPanelAnswer = std::nullopt;  // cancelled: nothing queued
        auto task = model->desk().exportRecording();
        runFor([&] { return task.done(); });
        EXPECT_EQ(fakes.exportPanelProposals.back(), c.proposal);
        EXPECT_TRUE(model->queue().jobs().empty());
    }
}

TEST(ExportNames, ANameKeepsTheFormatsExtension) {
    const struct {
        const char* typed;
        const char* ext;
        const char* written;
    } rows[] = {
        {"/m/episode12.mp3", "wav", "/m/episode12.wav"},  // another format's ending is replaced
        {"/m/clip.MOV", "wav", "/m/clip.wav"},            // "Audio only" with a movie's name
        {"/m/talk.WAV", "wav", "/m/talk.WAV"},            // the right one in any letter case stays
        {"/m/talk", "m4a", "/m/talk.m4a"},                // none: added
        {"/m/talk.v2", "opus", "/m/talk.v2.opus"},        // not a media ending: part of the name
        {"/m/.mp3", "wav", "/m/.mp3.wav"},                // a dot file's name is all stem
        {"/m/take.wav", "mov", "/m/take.mov"},
    };
    for (const auto& row : rows) EXPECT_EQ(exporting::withExtension(row.typed, row.ext), row.written) << row.typed;
}

TEST_F(ExportDeskTest, TheSavePanelStartsInAFolderThatTakesFiles) {
    // The user's folders in a home of the test's own.
    const auto user = home() / "user";
    // Both variables point into the test's folder. XDG_CONFIG_HOME matters as well as HOME,
    // because the desktop's user folder settings are read from there and could send Music
    // somewhere else on the machine running the test.
    std::filesystem::create_directories(user / ".config");
    // The old values are copied into strings, as the pointer from getenv may not stay valid once
    // setenv changes the variable.
    const std::optional<std::string> oldHome = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    const std::optional<std::string> oldConfig = std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
    ::setenv("HOME", user.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (user / ".config").c_str(), 1);
    const auto source = file("readonly/talk.wav");
    start();
    openReady(source);
    fakes.exportPanelAnswer = std::nullopt;
    // Runs one whole export command and gives the folder its panel opened in. With the panel
    // answer empty nothing is queued; with a path it also queues an export, which the part after
    // the table makes use of.
    const auto panelFolder = [&] {
        auto task = model->desk().exportRecording();
        runFor([&] { return task.done(); });
        return fakes.exportPanelFolders.back();
    };
    // The rows walk down the order of choice: the recording's folder, then Music, then home. Each
    // row closes off one more of the places before it.
    const struct {
        const char* name;
        std::vector<std::filesystem::path> locked;
        bool music;
        std::filesystem::path expected;
    } rows[] = {
        {"beside the recording", {}, true, home() / "readonly"},
        {"the recording's folder is read-only: Music", {home() / "readonly"}, true, user / "Music"},
        {"no Music folder: home", {home() / "readonly"}, false, user},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fakes.lockedFolders = {row.locked.begin(), row.locked.end()};
        // Removed for every row, so that a Music folder made by an earlier row cannot satisfy the
        // one that expects home.
        std::filesystem::remove_all(user / "Music");
        if (row.music) std::filesystem::create_directories(user / "Music");
        EXPECT_EQ(panelFolder(), row.expected);
    }
    // The last export's folder first, unless it no longer takes files.
    std::filesystem::create_directories(home() / "out");
    // The last row left the recording's folder locked. Clearing it here also sets up the final
    // check, where only “out” is locked and the choice falls back to the recording's folder rather
    // than to Music.
    fakes.lockedFolders.clear();
    fakes.exportPanelAnswer = home() / "out" / "talk.wav";
    // Called for its effect, not its result: it queues an export into “out”, and the drain
    // completes it so that this becomes the last export's folder.
    panelFolder();
    drain();
    fakes.exportPanelAnswer = std::nullopt;
    EXPECT_EQ(panelFolder(), home() / "out");
    fakes.lockedFolders = {home() / "out"};
    EXPECT_EQ(panelFolder(), home() / "readonly");
    if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
    if (oldConfig) ::setenv("XDG_CONFIG_HOME", oldConfig->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ExportDeskTest, ThePanelAndTheDeskRefuseADestinationWithOneCheckAndOneWording) {
    openBesideTakenAndLocked();
    // The disk changes while the panel is open: the name the panel let
    // through is taken by the time it answers.
    fakes.exportPanelAnswer = home() / "talks" / "taken";
    auto task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    EXPECT_TRUE(model->queue().jobs().empty());
    // The answer was “taken” without an ending, yet the sentence names “taken.wav”: the extension
    // is added before the destination is checked, so the check sees the file that would be
    // written.
    const std::string taken = "“taken.wav” already exists. Existing files are never overwritten. Choose another name.";
    EXPECT_EQ(model->preview().status(), taken);
    EXPECT_EQ(model->preview().failure(), taken);

    // The panel's check is the same one, in the same words.
    ASSERT_TRUE(fakes.exportPanelCheck);
    // `chosen` is the path handed to the check, `named` the path it must leave behind, and an
    // empty `message` means that the destination is accepted.
    const struct {
        std::filesystem::path chosen;
        std::filesystem::path named;
        std::optional<std::string> message;
    } rows[] = {
        {home() / "talks" / "taken", home() / "talks" / "taken.wav", "“taken.wav” already exists."},
        {home() / "locked" / "x.wav", home() / "locked" / "x.wav", "“locked” can’t be written to."},
        // Another format's extension: refused once, naming what would be
        // written; the name it gives back then passes. A name gaining the
        // extension, or keeping it in other letters, is no news.
        {home() / "talks" / "new.mp3", home() / "talks" / "new.wav", "“new.mp3” isn’t a WAV file name."},
        {home() / "talks" / "new.wav", home() / "talks" / "new.wav", std::nullopt},
        {home() / "talks" / "new", home() / "talks" / "new.wav", std::nullopt},
        {home() / "talks" / "new.WAV", home() / "talks" / "new.WAV", std::nullopt},
        {home() / "talks" / "new.v2", home() / "talks" / "new.v2.wav", std::nullopt},
        // What stops the renamed file is said first, of that name.
        {home() / "talks" / "taken.mp3", home() / "talks" / "taken.wav", "“taken.wav” already exists."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.chosen.string());
        std::filesystem::path chosen = row.chosen;
        // The check changes its argument even when it refuses. “new.mp3” comes back as “new.wav”
        // with a refusal, and passing that result in again, as the fourth row does, is accepted.
        const auto refusal = fakes.exportPanelCheck(chosen);
        EXPECT_EQ(chosen, row.named);
        EXPECT_EQ(refusal ? std::optional<std::string>(refusal->message) : std::nullopt, row.message);
    }
    std::filesystem::path typed = home() / "talks" / "memo.mp3";
    const auto renamed = fakes.exportPanelCheck(typed);
    ASSERT_TRUE(renamed);
    // The short message says what is wrong with the typed name; this longer text must give the
    // name that would be used, so that a second press is an informed choice.
    EXPECT_EQ(renamed->informative,
              "It would be saved as “memo.wav”. Export again to save it under that name, or type another.");
    // Each format by its own name, with the article it is said with.
    const std::pair<const char*, const char*> formats[] = {
        {"memo.opus", "“memo.mp3” isn’t an Opus file name."}, {"memo.m4a", "“memo.mp3” isn’t an M4A file name."},
        {"memo.webm", "“memo.mp3” isn’t a WebM file name."},  {"memo.mp4", "“memo.mp3” isn’t an MP4 file name."},
        {"memo.mkv", "“memo.mp3” isn’t an MKV file name."},
    };
    // The first path supplies the name quoted in the message and the second one's extension
    // decides the format: “memo.mp3” with “memo.opus” reads “an Opus file name”.
    for (const auto& [named, message] : formats)
        EXPECT_EQ(exporting::renamedRefusal(home() / "memo.mp3", home() / named).message, message);
}

TEST_F(ExportDeskTest, ADestinationThatStopsTheExportIsNamedAndAnotherLocationRetriesIt) {
    const auto source = openBesideTakenAndLocked();
    // What a retry cannot mend names its cause and offers another location;
    // what it can (a full disk) stays a retry.
    const struct {
        const char* name;
        std::filesystem::path destination;
        bool video;
        std::string sentence;  // empty: a retry
        const char* proposal;
    } rows[] = {
        {"an existing file", home() / "talks" / "taken.wav", false,
         "“taken.wav” already exists in “talks”. Existing files are never overwritten: choose another name.",
         "taken 2.wav"},
        {"a read-only folder", home() / "locked" / "talk_clean.wav", false,
         "The folder “locked” can’t be written to or is no longer available. Choose another folder.",
         "talk_clean.wav"},
        {"another format's extension", home() / "talks" / "episode12.mp3", false,
         "“episode12.mp3” can’t be written: audio exports end in .wav, .m4a, .opus or .webm. Choose another name.",
         "episode12.wav"},
        {"a video copy with an audio name", home() / "talks" / "clip.wav", true,
         "“clip.wav” can’t hold this video: its copy ends in .mov or .mp4. Choose another name.", "clip.mov"},
        {"a full disk", home() / "talks" / "full.wav", false, "", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The request goes straight to the queue, past the panel and its check. That is how a job
        // can come to fail on a destination the panel would have refused.
        ExportRequest request;
        request.source = source;
        request.destination = row.destination;
        request.video = row.video;
        // Every row fails with the same free space error. The differing sentences can therefore
        // come only from looking at the destination, not from the failure's own text.
        fakes.exportFailures[row.destination] =
            std::make_exception_ptr(Failure("There isn’t enough free space at the destination."));
        auto job = model->queue().enqueue(request);
        drain();
        ASSERT_EQ(job->state(), ExportJob::State::failed);
        // Looked at when the job failed; asking again (every row refresh)
        // touches no folder.
        const int checks = fakes.writableChecks;
        for (int refresh = 0; refresh < 3; ++refresh) {
            const exporting::ExportRemedy remedy = model->desk().remedy(*job);
            EXPECT_EQ(remedy.sentence, row.sentence);
            EXPECT_EQ(remedy.choosesLocation(), !row.sentence.empty());
        }
        EXPECT_EQ(fakes.writableChecks, checks);
        if (row.destination.parent_path() == home() / "locked") {
            // The button looks again: a folder made writable since is a retry.
            fakes.lockedFolders.clear();
            // The recheck also replaces the remembered remedy, so the plain query on the next line
            // gives the new answer without looking again.
            EXPECT_FALSE(model->desk().recheckRemedy(*job).choosesLocation());
            EXPECT_FALSE(model->desk().remedy(*job).choosesLocation());
            // Locked again because the rest of this row expects the button to open the panel and
            // to propose a folder other than the locked one.
            fakes.lockedFolders = {home() / "locked"};
            EXPECT_TRUE(model->desk().recheckRemedy(*job).choosesLocation());
        }
        // Only the full disk row has no proposal. Its job is expected to run again at the same
        // destination without asking the user.
        if (!row.proposal) {
            // The row's button: what a retry can mend runs again, in place.
            fakes.exportFailures.erase(row.destination);
            const auto asked = fakes.exportPanelProposals.size();
            model->desk().remedyExport(job);
            drain();
            EXPECT_EQ(fakes.exportPanelProposals.size(), asked) << "no panel for a retry";
            EXPECT_EQ(job->state(), ExportJob::State::completed);
            continue;
        }
        // The row's button on a destination that stops the export: the
        // panel proposes the user's name, free, in a folder that takes
        // files; the job runs again in its place, written there.
        const auto moved = home() / "talks" / (std::string("moved-") + row.proposal);
        fakes.exportPanelAnswer = moved;
        const auto asked = fakes.exportPanelProposals.size();
        model->desk().remedyExport(job);
        // remedyExport hands back no task to wait on. Both conditions are needed: the panel has
        // been asked, and the job has left its failed state, so that the drain below has a
        // requeued job to finish.
        runFor([&] { return fakes.exportPanelProposals.size() > asked && job->state() != ExportJob::State::failed; });
        EXPECT_EQ(fakes.exportPanelProposals.back(), row.proposal);
        // For the locked row this is the recording's folder, used in place of the one that refused
        // the file; the other rows simply stay in their own folder.
        EXPECT_EQ(fakes.exportPanelFolders.back(), home() / "talks");
        drain();
        EXPECT_EQ(job->state(), ExportJob::State::completed);
        EXPECT_EQ(job->request().destination, moved);
        // The job was the last one added, so finding the same job at the end shows that it was
        // reused rather than followed by a new one.
        EXPECT_EQ(model->queue().jobs().back(), job) << "kept its place";
        EXPECT_TRUE(std::filesystem::exists(moved));
    }
}

TEST_F(ExportDeskTest, ThePanelsAnswerIsWrittenWithTheFormatsExtensionOrNotAtAll) {
    const auto source = file("talks/talk.wav");
    file("talks/taken.wav");
    start();
    openReady(source);
    model->desk().setAudioFormat("m4a");
    // The rows depend on their order. “taken.wav” on disk does not block the third row, because
    // its name becomes “taken.m4a” first; writing that file is what makes the fourth row's answer
    // fail.
    const struct {
        std::filesystem::path answer;
        const char* queued;  // none: refused, the sheet stays
    } rows[] = {
        {home() / "talks" / "episode12.mp3", "episode12.m4a"},
        {home() / "talks" / "clip.mov", "clip.m4a"},
        {home() / "talks" / "taken.wav", "taken.m4a"},
        {home() / "talks" / "taken", nullptr},  // taken.m4a was just written
        {home() / "gone" / "talk.m4a", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answer.string());
        model->desk().showExportSheet();
        const auto before = model->queue().jobs().size();
        fakes.exportPanelAnswer = row.answer;
        auto task = model->desk().exportRecording();
        runFor([&] { return task.done(); });
        // Drained within each row so that the file really exists before the next answer is checked
        // against the disk.
        drain();
        if (row.queued) {
            ASSERT_EQ(model->queue().jobs().size(), before + 1);
            EXPECT_EQ(model->queue().jobs().back()->request().destination, home() / "talks" / row.queued);
        } else {
            EXPECT_EQ(model->queue().jobs().size(), before);
            EXPECT_EQ(model->sheets().sheet(), sheets::WorkspaceSheet::exportOptions);
            // Checks two things at once: a failure is present and the status repeats it. Without a
            // failure the placeholder “-” would not match the status.
            EXPECT_EQ(model->preview().status(), model->preview().failure().value_or("-"));
        }
        // A refused row leaves the sheet open, so it is closed here and the next row starts from
        // the same state as the first.
        model->sheets().setSheet(std::nullopt);
    }
}

TEST_F(ExportDeskTest, AMissingModelStopsTheExportWithItsSentence) {
    start();
    openReady(file("talk.wav"));
    // Taken away after the recording is ready, so the export itself has to notice that the model
    // has gone. The panel answer is a usable one and cannot be what stops it.
    fakes.studioPresent = false;
    fakes.exportPanelAnswer = home() / "out.wav";
    auto task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    EXPECT_EQ(model->preview().failure(), "Studio’s files are missing from this copy of Brindlecove. Reinstall the app to restore them.");
    EXPECT_TRUE(model->queue().jobs().empty());
}

TEST_F(ExportDeskTest, BatchNamesNeverTakeAnExistingFileOrAQueuedDestination) {
    const auto fresh = home() / "fresh";
    std::filesystem::create_directories(fresh);
    file("out/Talk_clean.wav");
    file("out/Talk_clean 2.wav");
    const auto talk = file("a/Talk.m4a");
    const auto lower = file("b/talk.mov");
    // The two names look alike but differ in their bytes. They are meant to collide, just as
    // “Talk” and “talk” do.
    const auto precomposed = file("c/Caf\xc3\xa9.wav");  // é as one code point
    const auto decomposed = file("d/Cafe\xcc\x81.wav");  // e + combining accent
    for (const auto& f : {talk, precomposed, decomposed}) describe(f, {MediaTrack{1, "Sound", 1, 48000}});
    describe(lower, {MediaTrack{1, "Sound", 2, 48000}}, true);
    start();
    model->preview().open({talk, lower, precomposed, decomposed});
    runUntilIdle();
    // Without this the .mov source could keep its picture and its extension, and would then not
    // compete with “Talk.m4a” for the same .wav name.
    model->desk().setBatchKeepVideo(false);
    // The same four recordings are exported three times; with skipping on, the later batches would
    // leave out what is already done.
    model->desk().setBatchSkipExisting(false);
    // Holding the first job means its file is not finished when the names are compared, so the
    // numbers have to come from the queued destinations and not just from the disk.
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
    // The list keeps the first batch's four jobs, so the new names start at index 4. Both
    // spellings share one count: with the plain name and 2 used, “Talk” gets 3 and “talk” gets 4.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 4, names.end()),
              (std::vector<std::string>{"Talk_clean 3.wav", "talk_clean 4.wav", "Caf\xc3\xa9_clean 3.wav",
                                        "Cafe\xcc\x81_clean 4.wav"}));
    drain();

    // Files already in the folder are never replaced.
    batchInto(home() / "out");
    names = destinations();
    // Index 8 is the first job of the third batch. Number 3 was already used in “fresh” but is
    // free here: a name is taken per folder, and in “out” only the plain name and 2 exist.
    EXPECT_EQ(names[8], "Talk_clean 3.wav");
    drain();
}

TEST_F(ExportDeskTest, BatchChoosesTracksKindsAndHandsOverThePreparedSelection) {
    const auto surround = file("surround.wav");
    const auto twoTracks = file("two.mov");
    const auto webm = file("clip.webm");
    const auto troubled = file("troubled.mov");
    // Never given a description, unlike the other four. It is still queued, with no track and a
    // duration of 0, so one unreadable source does not hold back the batch.
    const auto unreadable = file("unreadable.wav");
    describe(surround, {MediaTrack{1, "5.1", 6, 48000}});
    // The last argument reports a picture that cannot be copied, which is why this movie is
    // expected to become “two_clean.wav” with video off. The WebM source has no such problem and
    // keeps its picture and extension.
    describe(twoTracks, {MediaTrack{1, "English", 2, 48000}, MediaTrack{2, "Commentary", 1, 48000}}, true,
             "This picture can't be copied.");
    describe(webm, {MediaTrack{3, "Opus", 2, 48000}}, true, std::nullopt, "webm");
    describe(troubled, {MediaTrack{1, "Sound", 1, 48000}}, true, "This picture can't be copied.");
    start();
    model->preview().open({surround, twoTracks, webm, troubled, unreadable});
    runUntilIdle();
    // Chooses the second track and waits for it to be prepared. The batch must then use this
    // choice for this file, with the track's single channel, rather than fall back to the first
    // track.
    model->preview().select(twoTracks, 2);
    runUntilIdle();
    ASSERT_EQ(model->preview().prepared()->trackID(), 2);
    auto hold = fakes.gates.hold("export:surround_clean.wav");
    batchInto(home() / "out");
    ASSERT_EQ(model->queue().jobs().size(), 5u);
    const auto& jobs = model->queue().jobs();
    // The six-channel recording is queued without a track number and with one output channel,
    // while the stereo WebM below names its track, 3.
    EXPECT_EQ(jobs[0]->request().trackID, std::nullopt);
    EXPECT_EQ(jobs[0]->request().channels, 1);
    EXPECT_EQ(jobs[1]->request().trackID, 2);
    EXPECT_EQ(jobs[1]->request().channels, 1);
    EXPECT_FALSE(jobs[1]->request().video);
    EXPECT_EQ(jobs[1]->request().destination.filename(), "two_clean.wav");
    // The job holds the preview's prepared recording itself, which is why no separate preparation
    // of this source may be recorded by the end.
    EXPECT_EQ(jobs[1]->prepared(), model->preview().prepared());
    EXPECT_EQ(jobs[2]->request().destination.filename(), "clip_clean.webm");
    EXPECT_TRUE(jobs[2]->request().video);
    EXPECT_EQ(jobs[2]->request().trackID, 3);
    EXPECT_EQ(jobs[3]->request().destination.filename(), "troubled_clean.wav");
    EXPECT_EQ(jobs[4]->request().trackID, std::nullopt);
    EXPECT_EQ(jobs[4]->request().duration, 0.0);
    EXPECT_EQ(jobs[4]->accessURL(), home() / "out");
    hold->open();
    drain();
    EXPECT_FALSE(fakes.called("export-prepare:" + twoTracks.string()));

    // Skipping: a completed job's source is left out, a failed one offered again.
    EXPECT_TRUE(model->desk().batchCandidates().empty());
    // The count is asked for separately from the list, and the two must agree with skipping on and
    // off.
    EXPECT_EQ(model->desk().batchCandidateCount(), 0u);
    model->desk().setBatchSkipExisting(false);
    EXPECT_EQ(model->desk().batchCandidates().size(), 5u);
    EXPECT_EQ(model->desk().batchCandidateCount(), 5u);
}

TEST_F(ExportDeskTest, CancellingWhileTheThirdOfTenIsDescribedQueuesNothing) {
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 10; ++i) files.push_back(file("r" + std::to_string(i) + ".wav"));
    start();
    model->preview().open(files);
    runUntilIdle();
    // Set once opening has settled, so it catches the describing done by the batch. Files are
    // described one after another, which lets the test stop at the third with the fourth
    // untouched.
    auto third = fakes.gates.hold("describe:" + files[2].string());
    fakes.folderPanelAnswer = home() / "out";
    model->desk().setShowQueue(false);
    auto task = model->desk().exportBatch();
    runFor([&] { return third->reached(); });
    EXPECT_TRUE(model->desk().isAddingBatch());
    EXPECT_FALSE(model->desk().showQueue()) << "a batch leaves a collapsed panel collapsed";
    model->desk().cancelRemainingExports();
    // The gate is never opened, so only the cancellation can end the batch; if it merely waited
    // for the current description, this would not finish.
    runFor([&] { return !model->desk().isAddingBatch(); });
    EXPECT_TRUE(model->queue().jobs().empty());
    EXPECT_FALSE(model->preview().failure());
    // Covers the whole test, opening included: ten files in the session must not be described
    // ahead of need.
    EXPECT_FALSE(fakes.called("describe:" + files[3].string()));
}

TEST_F(ExportDeskTest, BatchWithEnhanceMissingQueuesNothing) {
    // Set before start so that Enhance counts as installed and can be chosen. It is removed only
    // after the choice, which leaves the batch to find it missing.
    prepareDownloads = [](FakeDownloads& d) { d.setPhase(Kind::installed); };
    start();
    model->preview().open({file("a.wav")});
    runUntilIdle();
    model->preview().chooseModel(SpeechModel::enhance);
    runUntilIdle();
    downloads->setPhase(Kind::notInstalled);
    batchInto(home() / "out");
    EXPECT_EQ(model->preview().failure(), EnhanceFailure::modelUnavailable().what());
    EXPECT_TRUE(model->queue().jobs().empty());
}

TEST_F(ExportDeskTest, DrainCountsEachRunOnceRevealsAndAnnounces) {
    const auto a = file("a.wav");
    const auto b = file("b.wav");
    preferences.setBool("revealAfterExport", true);
    preferences.setBool("notifyWhenFinished", true);
    start();
    model->preview().open({a, b});
    runUntilIdle();
    // The second batch exports the same two recordings again, which skipping would leave out.
    model->desk().setBatchSkipExisting(false);
    batchInto(home() / "one");
    finishRun();
    batchInto(home() / "two");  // a second completed export of the selection, later in the list
    finishRun();
    // The last export is the selected recording's newest result, “a” in the second folder, and not
    // “b”, which comes after it in the batch.
    EXPECT_EQ(model->desk().lastExport(), home() / "two" / "a_clean.wav");
    EXPECT_EQ(fakes.revealed.size(), 4u);
    EXPECT_EQ(model->desk().reviewPolicy().successfulExports, 4);
    ASSERT_EQ(fakes.notifications.size(), 2u);
    // There is one notification per run, but the numbers cover the whole list: the second run
    // completed two exports and reports 4.
    EXPECT_EQ(fakes.notifications[1], std::make_pair(std::string("Brindlecove exports finished"),
                                                     std::string("4 completed · 0 failed · 0 canceled")));
    EXPECT_FALSE(model->desk().reviewRequestPending());  // one day only
    // What was stored must decode again, for the recent recordings and the review record alike.
    EXPECT_TRUE(preview::decodeRecents(*preferences.data("recentMedia")));
    EXPECT_TRUE(ReviewPromptPolicy::fromJson(*preferences.data("reviewPromptPolicy")));

    // A run whose only job was cancelled: nothing counted or revealed, still announced.
    clock.advance(std::chrono::hours(48));
    auto hold = fakes.gates.hold("export:b_clean.wav");
    model->preview().select(b);
    runUntilIdle();
    fakes.exportPanelAnswer = home() / "three" / "b_clean.wav";
    std::filesystem::create_directories(home() / "three");
    auto task = model->desk().exportRecording();
    // Cancelling only after the export has reached its gate makes sure that a running job is
    // stopped, not one still waiting to start.
    runFor([&] { return hold->reached(); });
    model->queue().cancel();
    finishRun();
    EXPECT_EQ(fakes.revealed.size(), 4u);
    EXPECT_EQ(model->desk().reviewPolicy().successfulExports, 4);
    ASSERT_EQ(fakes.notifications.size(), 3u);
    EXPECT_EQ(fakes.notifications[2].second, "4 completed · 0 failed · 1 canceled");
    // The cancelled export completed nothing: the earlier run's result of
    // the selection is not announced again.
    EXPECT_EQ(model->desk().lastExport(), std::nullopt);

    // An export on another day with nothing failed: the review is due.
    fakes.exportPanelAnswer = home() / "three" / "b_clean 2.wav";
    task = model->desk().exportRecording();
    runFor([&] { return task.done(); });
    finishRun();
    EXPECT_TRUE(model->desk().reviewRequestPending());
    model->desk().markReviewPrompted();
    EXPECT_FALSE(model->desk().reviewRequestPending());
    EXPECT_EQ(model->desk().reviewPolicy().lastPromptVersion, "1.4");
    // The prompt must be saved as well as remembered, or a later start could ask again for the
    // same version.
    EXPECT_EQ(ReviewPromptPolicy::fromJson(*preferences.data("reviewPromptPolicy")), model->desk().reviewPolicy());
}

}  // namespace
}  // namespace bc::testing

namespace bc::testing {
namespace {

TEST(ExportStartFolder, TheProgramsOwnFolderIsPassedOverEvenWhenWritable) {
    const auto example = fs::resourceFolder() / "Example.wav";
    // Calls every folder writable, so a candidate can be passed over only for belonging to the
    // program.
    const auto everywhere = [](const std::filesystem::path&) { return true; };
    const auto start = exporting::writableStartFolder({example.parent_path(), "/srv/talks"}, everywhere);
    EXPECT_EQ(start, "/srv/talks");
    // Nothing else offered: the user's Music folder (here: writable).
    const auto fallback = exporting::writableStartFolder({fs::resourceFolder() / "Models"}, everywhere);
    // The folder chosen instead depends on the machine, so the test states only what it must not
    // be. A folder inside the program's own is passed over too.
    EXPECT_NE(fallback, fs::resourceFolder() / "Models");
    // The counterpart: an ordinary folder offered alone is taken as it is.
    EXPECT_EQ(exporting::writableStartFolder({"/srv/talks"}, everywhere), "/srv/talks");
}

}  // namespace
}  // namespace bc::testing
