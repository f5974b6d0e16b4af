// Opening, cleaning and polishing the selected recording: generations, stale
// results, cancellation and the texts the window shows.
#include "BrindlecoveDirect/support/WorkspaceFixture.h"

#include <gmock/gmock.h>

#include <limits>

#include "BrindlecoveDirect/Preview/PolishTexts.h"
#include "Processing/Audio/AudioFailure.h"
#include "platform/errors/Failure.h"

namespace bc::testing {
namespace {

using ::testing::ElementsAre;
using Kind = models::DownloadState::Phase::Kind;

const std::filesystem::path a = "/media/a.wav";
const std::filesystem::path b = "/media/b.wav";

class PreparationTest : public WorkspaceFixture {
protected:
    // Each entry is the text read back from the session when a change that includes the status
    // field arrives, so a text shown only for a moment is recorded too. Tests use it to prove that
    // a text never appeared, which a look at the final status could not do.
    std::vector<std::string> statuses;
    void recordStatuses() {
        QObject::connect(&model->preview(), &preview::PreviewSession::changed, [this](preview::PreviewSession::Fields fields) {
            if (fields.has(preview::PreviewSession::Field::status)) statuses.push_back(model->preview().status());
        });
    }
    // The key the fakes use for a decoded recording: "/media/a.wav" becomes "key:a.wav:48000:1".
    // Only the file name goes in, not the folder, so two recordings with the same name in
    // different folders would share gates and recorded calls.
    std::string key(const std::filesystem::path& url) const { return "key:" + url.filename().string() + ":48000:1"; }
    // Opens one recording and lets all the work finish. The ASSERT inside ends only this helper,
    // not the test that called it, so after a failure here the caller still runs on with a player
    // that isn't ready.
    void openReady(const std::filesystem::path& url) {
        model->preview().open({url});
        runUntilIdle();
        ASSERT_TRUE(player->ready());
    }
};

TEST_F(PreparationTest, SelectingAnotherRecordingWhileTheFirstDecodesLetsOnlyTheSecondReport) {
    start();
    recordStatuses();
    // Holding the decode of the first recording until the second has been opened and has run to
    // its end makes the older result arrive last. That is the order in which a late result could
    // overwrite a newer one.
    auto gateA = fakes.gates.hold("prepare:" + a.string(), false);
    model->preview().open({a});
    runFor([&] { return gateA->reached(); });
    model->preview().open({b});
    runUntilIdle();
    gateA->open();
    settle();
    // Proves that the first decode really went on past its gate. Without this the checks below
    // would also pass if the old work had never resumed, and they would say nothing about stale
    // results.
    EXPECT_TRUE(gateA->passed());

    EXPECT_EQ(model->preview().selected(), b);
    ASSERT_TRUE(model->preview().prepared());
    EXPECT_EQ(model->preview().prepared()->info().url, b);
    EXPECT_EQ(model->preview().status(), "Ready · -16.0 LUFS · peak -1.5 dBTP. Press Space to listen.");
    ASSERT_EQ(model->preview().recents().size(), 1u);
    EXPECT_EQ(model->preview().recents()[0].url, "file:///media/b.wav");
    // The first decode was dropped: its folder is gone, its texts never shown.
    ASSERT_EQ(fakes.preparedFolders.size(), 2u);
    // One check covers both folders: a folder may exist only if it belongs to the recording now
    // prepared. It fails when the dropped decode leaves its folder behind, and also when the
    // cleanup takes the folder still in use.
    for (const auto& folder : fakes.preparedFolders)
        EXPECT_EQ(std::filesystem::exists(folder), folder == model->preview().prepared()->folder()) << folder;
    // Being replaced by a newer selection is not a cancellation by the user, so that text must not
    // appear even for a moment.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string("Canceled.")), 0);
}

// One way a preparation can end early: where it is stopped, how, and what must remain afterwards.
// A stop while decoding leaves nothing, while a stop during cleaning comes after a complete
// decode, so the recording stays prepared and enters the recent list.
struct Ending {
    // Becomes the suffix of the test's name, so it must be unique in the list and hold only
    // letters, digits or underscores, as GoogleTest requires.
    const char* name;
    const char* gate;  // "prepare" or "enhance"
    bool cancel;  // else the service fails
    const char* status;
    bool preparedAfter;
    bool remembered;
};

// Takes the helpers from PreparationTest and adds the parameter, so the plain tests of that
// fixture are not repeated for each ending.
class PreparationEndingTest : public PreparationTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(PreparationEndingTest, EndsWithItsTextAndKeepsWhatWasDecoded) {
    const auto& ending = GetParam();
    start();
    // For "prepare" the gate is "prepare:/media/a.wav", named by path. Any other value gives
    // "enhance:studio:key:a.wav:48000:1", named by key, because cleaning works on what was
    // decoded.
    const std::string gateName = std::string(ending.gate) == "prepare" ? "prepare:" + a.string()
                                                                        : "enhance:studio:" + key(a);
    auto gate = fakes.gates.hold(gateName);
    model->preview().open({a});
    // Waits until the work stands at its gate, so the cancel or failure strikes in the middle of
    // that step and not before it has begun.
    runFor([&] { return gate->reached(); });
    if (ending.cancel) {
        model->preview().cancelPreview();
        // Checked before the event loop runs again: the request must be acknowledged at once, even
        // though the work has not stopped yet.
        EXPECT_EQ(model->preview().status(), std::string("Canceling…"));
        model->preview().cancelPreview();  // a second request changes nothing
    } else {
        gate->fail(Failure("The service failed."));
    }
    // In the cancel rows the gate is still closed here and opens only on the last line. The
    // preparation therefore has to end through the cancellation itself, not because the service
    // was let through.
    runUntilIdle();

    EXPECT_FALSE(model->preview().isPreparing());
    EXPECT_EQ(model->preview().status(), ending.status);
    // A cancellation is no error: it leaves only its status line. The reason given by the service
    // is kept apart from the status, which names the step that failed.
    EXPECT_EQ(model->preview().failure().has_value(), !ending.cancel);
    if (!ending.cancel) {
        EXPECT_EQ(*model->preview().failure(), "The service failed.");
    }
    EXPECT_EQ(model->preview().prepared() != nullptr, ending.preparedAfter);
    EXPECT_EQ(model->preview().recents().size(), ending.remembered ? 1u : 0u);
    EXPECT_FALSE(player->ready());
    // The canceling flag is still set although isPreparing is already false, so code must not read
    // one as the opposite of the other.
    if (ending.cancel) {
        EXPECT_TRUE(model->preview().isCancelingPreview());
    }
    gate->open();
}

// The four rows cross both gates with both ways of ending. The function at the end takes each
// test's name from its row, so a report shows for example "cancelWhileCleaning" and not an index.
INSTANTIATE_TEST_SUITE_P(
    Endings, PreparationEndingTest,
    ::testing::Values(Ending{"cancelWhileDecoding", "prepare", true, "Canceled.", false, false},
                      Ending{"failWhileDecoding", "prepare", false, "Couldn’t open this recording.", false, false},
                      Ending{"cancelWhileCleaning", "enhance", true, "Canceled.", true, true},
                      // The recording opened: the status names the model that failed.
                      Ending{"failWhileCleaning", "enhance", false, "The recording opened, but Studio couldn’t clean it.",
                             true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreparationTest, RemovingTheSelectionWhileThePlayerLoadsLeavesNothingLoaded) {
    start();
    // The player's load is the step after decoding and cleaning. Holding it there means the
    // recording is removed when everything else about it is already finished.
    auto load = std::make_shared<Gate>();
    player->loadGate = load;
    model->preview().open({a});
    runFor([&] { return load->reached(); });
    // The load cannot be undone while it waits at the gate. It completes after the removal, and
    // its result then has to be thrown away along with the decoded folder.
    model->preview().removeFromSession(a);
    load->open();
    settle();

    EXPECT_FALSE(player->ready());
    EXPECT_FALSE(player->original);
    EXPECT_EQ(model->preview().status(), std::string("Recording removed from the session."));
    EXPECT_FALSE(model->preview().isPreparing());
    // An ASSERT, because the next line reads the first element and must not run on an empty list.
    ASSERT_EQ(fakes.preparedFolders.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(fakes.preparedFolders[0]));
}

// Here the newer work is already over, and failed, when the older load completes. The old result
// must still be refused: a failed selection does not make the one before it current again.
TEST_F(PreparationTest, ANewerSelectionThatFailsDuringTheOldLoadLeavesTheOldRecordingUnloaded) {
    start();
    auto load = std::make_shared<Gate>();
    player->loadGate = load;
    fakes.prepareFailures[b] = std::make_exception_ptr(Failure("Not a recording."));
    model->preview().open({a});
    runFor([&] { return load->reached(); });
    model->preview().open({b});
    // Waits for the newer failure to be shown before the old load is released, which fixes the
    // order the test is about. Releasing it earlier could let the old load finish first.
    runFor([&] { return model->preview().status() == std::string("Couldn’t open this recording."); });
    load->open();
    settle();

    EXPECT_FALSE(player->ready());
    EXPECT_EQ(model->preview().selected(), b);
    EXPECT_EQ(model->preview().failure(), "Not a recording.");
    EXPECT_FALSE(std::filesystem::exists(fakes.preparedFolders[0]));
}

TEST_F(PreparationTest, ReportsOfCancelledOrSupersededWorkChangeNothing) {
    start();
    auto gate = fakes.gates.hold("enhance:studio:" + key(a));
    model->preview().open({a});
    runFor([&] { return gate->reached(); });
    // A copy of the callback given to the cleaning run, kept beyond that run's end. Calling it
    // later plays a worker that reports after its work was cancelled or replaced.
    ProcessingProgressCallback stale;
    {
        std::lock_guard lock(fakes.mutex);
        stale = fakes.lastEnhanceProgress;
    }
    model->preview().cancelPreview();
    runUntilIdle();
    // The text is remembered instead of spelled out, since what matters is that the late report
    // leaves the line exactly as it was.
    const auto status = model->preview().status();
    stale({ProcessingProgress::Stage::enhancing, 0.5});
    settle();
    EXPECT_EQ(model->preview().status(), status);
    EXPECT_EQ(model->preview().progress(), 0.0);

    // Superseded by a new selection: the old one's report is dropped too.
    fakes.gates.hold("prepare:" + b.string());
    model->preview().open({b});
    stale({ProcessingProgress::Stage::enhancing, 0.7});
    settle();
    EXPECT_EQ(model->preview().status(), std::string("Reading recording…"));
    gate->open();
    fakes.gates.hold("prepare:" + b.string())->open();
}

// One cleaning run is held at its gate while the test feeds it reports and moves the clock by
// hand. The time left in each row then depends only on the fraction and the seconds given.
TEST_F(PreparationTest, CleaningProgressTextsAndTimeLeft) {
    start();
    auto gate = fakes.gates.hold("enhance:studio:" + key(a));
    model->preview().open({a});
    runFor([&] { return gate->reached(); });
    ProcessingProgressCallback report;
    {
        std::lock_guard lock(fakes.mutex);
        report = fakes.lastEnhanceProgress;
    }
    struct Case {
        // The share of the whole recording that is done, from 0 to 1. The percentage cuts off the
        // rest and does not round: 0.999 reads 99% and 0.625 reads 62%, so 100% appears only when
        // all is done.
        double fraction;
        // Seconds since the run began, not since the row before. Rows must be in rising order of
        // this value, because the clock is moved on by the difference to the last row.
        double elapsed;
        const char* text;
        double resumedFrom = 0;  // the share kept from an earlier run
    };
    // Time left is elapsed × rest / done, rounded up to minutes. 10 s for 10% leaves 90 s, shown
    // as 2 min. At 25%, 19.9 s leaves 59.7 s, under a minute, while 20 s leaves exactly 60 s,
    // about 1 min. The first row has half done but too little time behind it for an estimate, the
    // second too little work, and at 100% nothing is left to estimate.
    const Case cases[] = {
        {0.5, 3.9, "Cleaning with Studio · 50%"},
        {0.02, 10, "Cleaning with Studio · 2%"},
        {0.1, 10, "Cleaning with Studio · 10% · about 2 min left"},
        {0.999, 10, "Cleaning with Studio · 99% · under a minute left"},
        {0.25, 19.9, "Cleaning with Studio · 25% · under a minute left"},
        {0.25, 20, "Cleaning with Studio · 25% · about 1 min left"},
        {1.0, 30, "Cleaning with Studio · 100%"},
        // Resumed: the pace is that of the chunks cleaned in this run, so no
        // estimate until 3% more is done, and 60 s for an eighth leaves 3 min
        // (the whole 62.5% would have read under a minute).
        {0.69, 40, "Cleaning with Studio · 69%", 0.68},
        {0.625, 60, "Cleaning with Studio · 62% · about 3 min left", 0.5},
    };
    auto elapsed = std::chrono::nanoseconds(0);
    for (const auto& c : cases) {
        const auto target = std::chrono::nanoseconds(static_cast<std::int64_t>(c.elapsed * 1e9));
        // Two rows at the same time move the clock by nothing, so the rows at 10 s differ only in
        // their fraction.
        clock.advance(target - elapsed);
        elapsed = target;
        ProcessingProgress progress{ProcessingProgress::Stage::enhancing, c.fraction};
        progress.resumedFrom = c.resumedFrom;
        report(progress);
        settle();
        EXPECT_EQ(model->preview().status(), c.text) << c.fraction << " after " << c.elapsed << " s";
        EXPECT_EQ(model->preview().stage(), ProcessingProgress::Stage::enhancing);
        // The session passes on the fraction as reported, without smoothing or holding a maximum:
        // between rows it falls from 0.999 to 0.25 and from 1.0 to 0.69.
        EXPECT_EQ(model->preview().progress(), c.fraction);
    }
    gate->open();
    runUntilIdle();
}

// Polishing shows an estimate from 5% on, later than cleaning does. At 20 s, 4% would give 20 ×
// 0.96 / 0.04 = 480 s but shows none. 5% gives 380 s, or 6.3 min, which is rounded up to 7.
TEST_F(PreparationTest, PolishProgressUsesItsOwnThreshold) {
    start();
    auto gate = fakes.gates.hold("polish:studio:" + key(a));
    model->preview().open({a});
    runFor([&] { return gate->reached(); });
    EXPECT_EQ(model->preview().status(), "Polishing voice with Standard strength…");
    // Before any report, the stage already agrees with the status line.
    EXPECT_EQ(model->preview().stage(), ProcessingProgress::Stage::polishing);
    EXPECT_EQ(model->preview().progress(), 0);
    ProgressCallback report;
    {
        std::lock_guard lock(fakes.mutex);
        report = fakes.lastPolishProgress;
    }
    // The clock moves once and both reports come at the same moment, so only the fraction can
    // account for the estimate appearing.
    clock.advance(std::chrono::seconds(20));
    report(0.04);
    settle();
    EXPECT_EQ(model->preview().status(), "Polishing voice · 4%");
    EXPECT_EQ(model->preview().stage(), ProcessingProgress::Stage::polishing);
    report(0.05);
    settle();
    EXPECT_EQ(model->preview().status(), "Polishing voice · 5% · about 7 min left");
    gate->open();
    runUntilIdle();
}

TEST_F(PreparationTest, CancellingASwitchToEnhanceReturnsToTheModelThePreviewPlays) {
    // Makes the Enhance model installed before the workspace starts. Otherwise choosing it would
    // lead to the offer and the download, not to cleaning.
    prepareDownloads = [](FakeDownloads& d) { d.setPhase(Kind::installed); };
    start();
    openReady(a);
    auto gate = fakes.gates.hold("enhance:enhance:" + key(a));
    model->preview().chooseModel(SpeechModel::enhance);
    // The choice shows at once, before any audio exists for it. That is why a cancellation has to
    // put it back.
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::enhance);
    runFor([&] { return gate->reached(); });
    EXPECT_TRUE(fakes.called("enhance:enhance:" + key(a) + "@/enhance/v3"));
    model->preview().cancelPreview();
    runUntilIdle();
    EXPECT_EQ(model->preview().status(), std::string("Canceled."));
    // The choice returns to the model whose audio the player still holds. If it stayed on the
    // cancelled one, the window would name a model that isn't heard.
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::studio);
    EXPECT_TRUE(model->preview().isCancelingPreview());
    EXPECT_TRUE(player->ready());
    gate->open();
}

TEST_F(PreparationTest, APolishFailureStillOpensTheCleanedAudioWithPolishSwitchedOff) {
    // An ordinary failure of polishing, unlike the damaged output in the next test, is not
    // answered by cleaning again. Polish is an extra step, so the cleaned audio is opened without
    // it and the reason goes into the failure text.
    fakes.polishFailure = std::make_exception_ptr(Failure("The plan could not be made."));
    start();
    openReady(a);
    // The ready line without figures, since no polish report exists to take them from.
    EXPECT_EQ(model->preview().status(), std::string("Ready. Press Space to listen to the whole recording."));
    EXPECT_EQ(model->preview().failure(),
              "Voice polish couldn’t be applied (The plan could not be made.); showing the cleaned audio.");
    EXPECT_FALSE(model->preview().polishSettings().enabled);
    EXPECT_FALSE(player->polish());
    EXPECT_FALSE(preferences.contains("polishEnabled"));  // only the observed value
    EXPECT_TRUE(player->polishedModels().empty());
}

// Damage the planning finds in the cleaned audio (a chunk changed on disk)
// is cleaned again, as an export does, and the polish planned again: polish
// stays on and its rendition is heard.
TEST_F(PreparationTest, DamageFoundWhilePlanningIsCleanedAgainThenPolished) {
    // This kind of failure points at the cleaned audio and not at the plan, which is why cleaning
    // again can help. It is set to strike once, so the second plan succeeds.
    fakes.polishFailureOnce = std::make_exception_ptr(AudioFailure(AudioFailure::Kind::invalidOutput));
    start();
    openReady(a);
    // Counts only cleanings of this recording: the first one and the one repeat. One would mean
    // the damage was not repaired, three that the repair ran more often than needed.
    const auto cleanings = std::count_if(fakes.calls.begin(), fakes.calls.end(), [&](const std::string& call) {
        return call.starts_with("enhance:") && call.find(key(a)) != std::string::npos;
    });
    EXPECT_EQ(cleanings, 2);
    EXPECT_EQ(model->preview().failure(), std::nullopt);
    EXPECT_TRUE(model->preview().polishSettings().enabled);
    EXPECT_TRUE(player->polish());
    EXPECT_FALSE(player->polishedModels().empty());
}

TEST_F(PreparationTest, PolishSwitchedOffWhileARequestStartsEndsThePreparation) {
    // With polish off from the start, the preview opens with cleaned audio only. Switching it on
    // later then has real work to do, which the gate below can catch.
    preferences.setBool("polishEnabled", false);
    start();
    openReady(a);
    auto gate = fakes.gates.hold("loadCleaned:studio:" + key(a));
    model->preview().setPolishEnabled(true);
    EXPECT_TRUE(model->preview().isPreparing());
    runFor([&] { return gate->reached(); });
    // Takes the request back while its first step, loading the cleaned audio, is still held. The
    // step finishes afterwards and must find that polish is no longer wanted.
    model->preview().setPolishEnabled(false);
    gate->open();
    runUntilIdle();
    EXPECT_FALSE(model->preview().isPreparing());
    EXPECT_EQ(model->preview().status(), std::string("Ready. Press Space to listen to the whole recording."));
    EXPECT_TRUE(player->polishedModels().empty());
    // Ending early must leave housekeeping with its idle release in place, as well as clearing the
    // preparing flag.
    EXPECT_TRUE(model->housekeeping().idleRelease().has_value());
}

TEST_F(PreparationTest, TheStatusFiguresBelongToWhatIsHeard) {
    fakes.polishLevels[key(b)] = {-70.0, -200.0};  // a silent recording: the meter's floor
    start();
    openReady(a);
    const std::string figuresOfA = "Ready · -16.0 LUFS · peak -1.5 dBTP. Press Space to listen.";
    EXPECT_EQ(model->preview().status(), figuresOfA);
    // Polish off: the figures go; on again (its rendition is loaded): they come back.
    model->preview().setPolishEnabled(false);
    EXPECT_EQ(model->preview().status(), std::string("Ready. Press Space to listen to the whole recording."));
    model->preview().setPolishEnabled(true);
    EXPECT_FALSE(model->preview().isPreparing());
    EXPECT_EQ(model->preview().status(), figuresOfA);

    // While the next recording is polished, the first one's figures are gone.
    auto gate = fakes.gates.hold("polish:studio:" + key(b));
    model->preview().open({b});
    runFor([&] { return gate->reached(); });
    EXPECT_FALSE(model->preview().activePolishReport().has_value());
    gate->open();
    runUntilIdle();
    // Levels at the meter's floor are told in words, since -70.0 LUFS and -200.0 dBTP would look
    // like a measurement.
    EXPECT_EQ(model->preview().status(), "Ready · silence, nothing to measure. Press Space to listen.");
}

TEST_F(PreparationTest, TheFiguresFollowTheCleanupAmount) {
    // Polished at -16 LUFS, peak -1.2; the original 6 dB quieter with peaks
    // of its own: below 100 % the export is their mix brought up to the
    // target by one gain, held at the ceiling by the original's peak.
    PolishMix mix;
    // Undoes the loudness formula of ITU-R BS.1770, LUFS = -0.691 + 10·log10(energy): -16 LUFS
    // becomes an energy of about 0.0295. The cross energy at -19, halfway in dB, is the geometric
    // mean of the other two, as for one signal at two levels.
    mix.polishedEnergy.assign(40, std::pow(10.0, (-16.0 + 0.691) / 10.0));
    mix.originalEnergy.assign(40, std::pow(10.0, (-22.0 + 0.691) / 10.0));
    mix.crossEnergy.assign(40, std::pow(10.0, (-19.0 + 0.691) / 10.0));
    mix.peakPoints = {{0.5f, 0.87f}, {0.95f, 0.3f}};
    fakes.polishMixes[key(a)] = mix;
    preferences.setText("defaultCleanupModel", "fast");
    start();
    openReady(a);
    ASSERT_EQ(model->preview().activeModel(), SpeechModel::fast);
    const std::string atFull = "Ready · -16.0 LUFS · peak -1.5 dBTP. Press Space to listen.";
    EXPECT_EQ(model->preview().status(), atFull);
    player->setAmount(0.48f);
    const auto shown = model->preview().activePolishReport();
    ASSERT_TRUE(shown);
    // At full amount the line shows the plan's own peak of -1.5. Below it the figures are worked
    // out from the mix, whose gain stops at the ceiling of -1.2.
    EXPECT_NEAR(shown->truePeakDB, -1.2, 1e-9);
    // The ceiling stops the gain before the target of -16 is reached, here by more than a quarter
    // of a decibel, and the last note has to say so.
    EXPECT_LT(shown->outputLUFS, -16.25);
    EXPECT_EQ(model->preview().status(), "Ready · " + shown->summary() + ". Press Space to listen.");
    ASSERT_FALSE(shown->notes.empty());
    EXPECT_EQ(shown->notes.back().rfind("Loudness limited to about ", 0), 0u);
    player->setAmount(1.0f);
    EXPECT_EQ(model->preview().status(), atFull);
}

TEST_F(PreparationTest, TheAmountsReadyLineLeavesANoticeStandingUntilTheUserStartsNewWork) {
    preferences.setText("defaultCleanupModel", "fast");
    start();
    openReady(a);
    ASSERT_EQ(model->preview().activeModel(), SpeechModel::fast);
    const std::string notice = "No file manager answered. The export is in “/home/u/out”.";
    // Stands in for a message from another part of the workspace. Moving the amount normally
    // rewrites the ready line, and this shows that it doesn't do so over a notice.
    model->preview().statusLine().say(preview::StatusLine::Kind::notice, notice);
    player->setAmount(0.48f);
    EXPECT_EQ(model->preview().status(), notice);
    // A new polish target is new work: the line it ends with stands again,
    // and the amount's figures follow it from then on.
    model->preview().setPolish(std::nullopt, PolishSettings::Target::video);
    runUntilIdle();
    ASSERT_TRUE(model->preview().activePolishReport());
    EXPECT_NE(model->preview().status(), notice);
    player->setAmount(1.0f);
    // The expected text is built from the report now active, so the check is that the line follows
    // it, whatever its numbers are.
    EXPECT_EQ(model->preview().status(),
              "Ready · " + model->preview().activePolishReport()->summary() + ". Press Space to listen.");
}

TEST_F(PreparationTest, TwoQuickTargetChangesShowOnlyTheSecondResult) {
    start();
    openReady(a);
    // Started only after the recording is open, so the texts of the first preparation are not
    // counted below.
    recordStatuses();
    auto gate = fakes.gates.hold("polish:studio:" + key(a));
    model->preview().setPolish(std::nullopt, PolishSettings::Target::video);
    runFor([&] { return gate->reached(); });
    // The second target arrives while the polish for the first is held. Both give the same figures
    // in the fakes, so the final text cannot tell them apart. The count of texts and the recorded
    // call do.
    model->preview().setPolish(std::nullopt, PolishSettings::Target::broadcast);
    gate->open();
    runUntilIdle();
    settle();
    EXPECT_EQ(model->preview().status(), "Voice polish applied · -16.0 LUFS · peak -1.5 dBTP");
    EXPECT_EQ(std::count_if(statuses.begin(), statuses.end(),
                            [](const std::string& s) { return s.rfind("Voice polish applied", 0) == 0; }),
              1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string("Canceled.")), 0);
    EXPECT_TRUE(fakes.called("polish:studio:" + key(a) + ":standard-broadcast"));
    // The saved preference is the last choice, not the one whose polish was started first.
    EXPECT_EQ(preferences.text("polishTarget"), "broadcast");
}

TEST_F(PreparationTest, ChoosingModels) {
    start();
    // Nothing prepared: only the choice.
    model->preview().chooseModel(SpeechModel::fast);
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::fast);
    EXPECT_FALSE(model->preview().isPreparing());

    openReady(a);
    EXPECT_TRUE(player->loadedModels().count(SpeechModel::fast));
    // Remembered to show further down that the Studio result is added to the running preview. A
    // fresh load would raise this count.
    const int loads = player->loads;

    // Loaded already: nothing is computed.
    model->preview().chooseModel(SpeechModel::fast);
    EXPECT_FALSE(model->preview().isPreparing());

    // Ready but not loaded: cleaned beside the preview.
    model->preview().chooseModel(SpeechModel::studio);
    EXPECT_EQ(model->preview().status(), "Preparing the Studio result…");
    runUntilIdle();
    EXPECT_EQ(model->preview().status(), "Studio is ready. Switch Listen to compare.");
    EXPECT_EQ(player->activeModel(), SpeechModel::studio);
    EXPECT_EQ(player->loads, loads);

    // Back to a loaded model: an instant switch.
    model->preview().chooseModel(SpeechModel::fast);
    EXPECT_EQ(player->activeModel(), SpeechModel::fast);
    EXPECT_FALSE(model->preview().isPreparing());

    // Enhance not installed: the offer first, then the download.
    model->preview().chooseModel(SpeechModel::enhance);
    EXPECT_EQ(model->sheets().sheet(), sheets::WorkspaceSheet::enhance);
    EXPECT_TRUE(model->preview().wantsEnhance());
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::fast);
    // With the download paused, choosing Enhance again starts it and does not show a sheet first.
    // The active model stays Fast in both cases, because there is nothing of Enhance to hear yet.
    downloads->setPhase(Kind::paused);
    model->preview().chooseModel(SpeechModel::enhance);
    EXPECT_EQ(downloads->starts, 1);
    EXPECT_EQ(model->preview().status(), std::string("Enhance is downloading. You’ll hear it as soon as it’s ready."));
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::fast);

    // Installed while wanted and prepared: cleaned with Enhance.
    model->sheets().setSheet(std::nullopt);
    // The checks right after this run before any further turn of the event loop, so the switch to
    // Enhance and its text must come with the installation itself.
    downloads->install();
    EXPECT_EQ(model->preview().status(), std::string("Enhance is ready. Cleaning your recording with Enhance…"));
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::enhance);
    runUntilIdle();
    EXPECT_EQ(model->preview().status(), "Enhance is ready. Switch Listen to compare.");
}

TEST_F(PreparationTest, APreparedRecordingWithoutPreviewIsCleanedAgainOnChoosing) {
    // Cleaning fails but decoding succeeds. This leaves a recording that is prepared while the
    // player has nothing to play.
    fakes.enhanceFailure = std::make_exception_ptr(Failure("Disk full."));
    start();
    model->preview().open({a});
    runUntilIdle();
    ASSERT_TRUE(model->preview().prepared());
    ASSERT_FALSE(player->ready());
    fakes.enhanceFailure = nullptr;
    // Studio is already the active model, so a rule of "same model, nothing to do" would leave the
    // user stuck. Whether the player holds its audio has to decide.
    model->preview().chooseModel(SpeechModel::studio);
    EXPECT_TRUE(model->preview().isPreparing());
    runUntilIdle();
    EXPECT_TRUE(player->ready());
    EXPECT_EQ(model->preview().failure(), std::nullopt);

    fakes.fastPackPresent = false;
    model->preview().chooseModel(SpeechModel::fast);
    runUntilIdle();
    EXPECT_EQ(model->preview().status(), "Couldn’t process with Fast.");
    EXPECT_EQ(model->preview().failure(), "The bundled audio model is missing. Reinstall the app.");
    // After the failed switch the choice goes back to the model that can be heard, as it does
    // after a cancellation.
    EXPECT_EQ(model->preview().activeModel(), SpeechModel::studio);
}

TEST_F(PreparationTest, TheExampleStaysOfferedWhileTheProgramHoldsIt) {
    const std::filesystem::path example = "/app/Example.wav";
    fakes.example = example;
    // The first opening fails, which makes it possible to check the offer in three states:
    // selected, failed and ready.
    fakes.prepareFailures[example] = std::make_exception_ptr(Failure("Not a recording."));
    start();
    EXPECT_TRUE(model->preview().canTryExample());
    model->preview().openExample();
    EXPECT_TRUE(model->preview().canTryExample()) << "while it is the selection";
    runUntilIdle();
    EXPECT_EQ(model->preview().status(), std::string("Couldn’t open this recording."));
    EXPECT_TRUE(model->preview().canTryExample()) << "after it failed";
    fakes.prepareFailures.clear();
    model->preview().openExample();  // tried again
    runUntilIdle();
    EXPECT_TRUE(player->ready());
    EXPECT_TRUE(model->preview().canTryExample());
}

TEST_F(PreparationTest, OpeningRules) {
    start();
    // The repeated path is dropped, and the first of the list is selected, not the last.
    model->preview().open({a, b, a});
    EXPECT_EQ(model->preview().files(), (std::vector<std::filesystem::path>{a, b}));
    EXPECT_EQ(model->preview().selected(), a);
    runUntilIdle();
    const int prepares = static_cast<int>(fakes.preparedFolders.size());
    // Opening what is already prepared must not decode it again. The unchanged number of folders
    // shows this, because a new decode would add one.
    model->preview().open({a});  // prepared: left alone
    EXPECT_FALSE(model->preview().isPreparing());
    EXPECT_EQ(static_cast<int>(fakes.preparedFolders.size()), prepares);

    model->preview().removeFromSession(b);  // not selected: the status stays
    EXPECT_EQ(model->preview().files(), (std::vector<std::filesystem::path>{a}));
    EXPECT_NE(model->preview().status(), std::string("Recording removed from the session."));
}

// A long hand-over enters a slice per turn of the executor (here two paths
// a turn): the order, the duplicates and the selection are those of one
// pass, and a second hand-over waits behind the first.
TEST_F(PreparationTest, ALongListEntersInSlicesAsOnePassWouldAddIt) {
    using Paths = std::vector<std::filesystem::path>;
    start();
    auto& session = model->preview();
    // A slice ends after two paths, which makes the number of turns predictable. Duplicates count
    // towards it too, as the steps below show.
    session.setEnteringSlice(2, std::chrono::microseconds(0));
    std::vector<std::size_t> sizes;
    QObject::connect(&session, &preview::PreviewSession::changed, [&](preview::PreviewSession::Fields fields) {
        if (fields.has(preview::PreviewSession::Field::files)) sizes.push_back(session.files().size());
    });
    const std::filesystem::path c = "/media/c.wav", d = "/media/d.wav", e = "/media/e.wav", f = "/media/f.wav";
    // The first two enter within the call and three wait. The next turn takes the third, which is
    // the first path spelled otherwise and adds nothing, and c.wav. That gives three files with
    // one path still waiting.
    session.open({a, b, "/media/x/../a.wav", c, d});
    EXPECT_EQ(session.files(), (Paths{a, b}));
    EXPECT_EQ(session.selected(), a);
    EXPECT_EQ(session.entering(), 3u);
    runFor([&] { return session.files().size() == 3; });
    EXPECT_EQ(session.files(), (Paths{a, b, c}));
    EXPECT_EQ(session.entering(), 1u);

    // The second list's first is selected at once and listed in its turn.
    session.open({e, b, f, d});
    EXPECT_EQ(session.selected(), e);
    EXPECT_EQ(session.files(), (Paths{a, b, c}));
    // A turn may span both lists: the next takes d.wav from the first and e.wav from the second,
    // giving five files. Then b.wav, a duplicate, and f.wav give six. The last turn finds only
    // d.wav again and announces nothing.
    runFor([&] { return session.entering() == 0; });
    EXPECT_EQ(session.files(), (Paths{a, b, c, d, e, f}));
    EXPECT_EQ(session.selected(), e);
    // Each turn announced what it added; a turn of duplicates only, nothing.
    EXPECT_THAT(sizes, ElementsAre(2u, 3u, 5u, 6u));
}

TEST_F(PreparationTest, NothingEntersOnceTheSessionIsReleasedForQuitting) {
    start();
    auto& session = model->preview();
    // One path a turn, so the first enters within the call and two are still waiting when the
    // session is released.
    session.setEnteringSlice(1, std::chrono::microseconds(0));
    session.open({a, b, "/media/c.wav"});
    ASSERT_EQ(session.files().size(), 1u);
    model->releaseForQuit();
    EXPECT_EQ(session.entering(), 0u);
    // Gives any turn that was already scheduled the chance to run. Without it the unchanged size
    // would prove nothing.
    settle();
    EXPECT_EQ(session.files().size(), 1u);
}

TEST_F(PreparationTest, VideoRecordingsChooseTheirExportKindAndPicture) {
    MediaDescription movie;
    movie.url = "/media/talk.mov";
    movie.duration = 1;
    movie.audioTracks = {MediaTrack{1, "Sound", 2, 48000}};
    movie.hasVideo = true;
    fakes.descriptions[movie.url] = movie;
    start();
    // Set to false first, so that the true found after opening can only come from the recording
    // having a picture.
    model->desk().setExportVideo(false);
    openReady(movie.url);
    EXPECT_TRUE(model->desk().exportVideo());
    EXPECT_EQ(player->video, movie.url);
}

}  // namespace
}  // namespace bc::testing
