/*
 * Drives the real SpeechPlayback over the fake audio driver and picture, with a hand-stepped clock
 * and executor, so each wait inside a load, a start or a fade can be stopped at and examined.
 * Model wires the parts and offers load and start, which answer the fakes in the order playback
 * asks: picture seek, picture preroll, then the driver's play. Tests then change what the fakes
 * report, run the executor and compare position, state flags and failure text. Many of them
 * deliver a callback late, to show that a cancelled start or a replaced load leaves nothing
 * behind.
 */
#include "BrindlecoveDirect/Playback/SpeechPlayback.h"
#include "PlaybackTestSupport.h"
#include "Processing/Audio/AudioFailure.h"
#include "SpeechPlaybackFakes.h"
#include "platform/concurrency/Clock.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bc::testing {
namespace {

using namespace std::chrono_literals;
using Status = playback::PreviewPicture::Status;

// A model over the fakes, with time and the main thread stepped by hand.
struct Model {
    ManualExecutor executor;
    ManualClock clock;
    // Both pointers look into objects handed over to the playback, so they are valid only until it
    // is reset.
    FakeAudio* audio = nullptr;
    FakePicture* picture = nullptr;
    std::unique_ptr<playback::SpeechPlayback> playback;

    Model() {
        auto fakeAudio = std::make_unique<FakeAudio>();
        auto fakePicture = std::make_unique<FakePicture>();
        audio = fakeAudio.get();
        picture = fakePicture.get();
        playback = std::make_unique<playback::SpeechPlayback>(
            executor, playback::SpeechPlayback::Parts{std::move(fakeAudio), std::move(fakePicture), &clock});
    }
    ~Model() {
        // The playback goes first and the queue is drained after it, so work that its destruction
        // leaves behind still finds the executor and the clock alive.
        playback.reset();
        executor.runAll();
    }

    void run() { executor.runAll(); }
    void advance(std::chrono::milliseconds step) {
        clock.advance(step);
        run();
    }
    // Lets a volume fade run to its end.
    void settle() {
        // Twelve steps outlast a fade, whose first step needs no clock time and whose other nine
        // take 3 ms each. Time moves in small steps with a run after each, so a fade that waits
        // again is registered before the next advance.
        for (int i = 0; i < 12; ++i) advance(3ms);
    }
    // Loads `seconds` of mono audio (and a picture when asked) and waits for the fade.
    void load(double seconds, bool video = false) {
        // Sources run at 48 kHz, so 2.0 seconds become 96,000 frames. Rounding keeps a product
        // just below a whole number from losing a frame.
        const auto frames = std::int64_t(std::llround(seconds * 48000));
        auto handle = spawn(executor, playback->load(ramp(frames), ramp(frames), SpeechModel::studio,
                                                     MediaService::PreviewEnergy{1, 1, 1},
                                                     video ? std::optional<std::filesystem::path>("clip.mp4") : std::nullopt));
        run();
        // A picture's seeks stay queued in the fake, so they are reported as finished here;
        // otherwise the load could still be waiting at the check below.
        if (video) FakePicture::finishAll(picture->seeks, true);
        run();
        // ASSERT macros return from the function they stand in, which is why this helper must
        // return void.
        ASSERT_TRUE(handle.done());
        handle.get();
        settle();
    }
    // Presses Play and lets the driver start at once.
    void start() {
        playback->play();
        run();
        // With a picture, the driver is asked only after the seek and the preroll have finished.
        // Each needs a run afterwards, so that the start moves on and queues its next request.
        if (picture->item) {
            FakePicture::finishAll(picture->seeks, true);
            run();
            FakePicture::finishAll(picture->prerolls, true);
            run();
        }
        ASSERT_TRUE(audio->playDone);
        // The heard position is set before the driver's answer, so code resumed by that answer
        // already finds a driver that plays at the right place.
        audio->heard = playback::PreviewAudio::Position{playback->position(), true};
        // The slot is emptied before the call, so a filled playDone later on means that a new play
        // is waiting.
        std::exchange(audio->playDone, nullptr)(playback::PreviewAudio::Timing{5'000'000'000, 0.1, false});
        run();
    }
};

TEST(SpeechPlayback, TransportFollowsItsRules) {
    Model m;
    m.playback->play();  // nothing loaded
    m.playback->seek(3.0);
    EXPECT_FALSE(m.playback->isStarting());
    EXPECT_EQ(m.playback->position(), 0.0);

    m.load(20.0);
    EXPECT_TRUE(m.playback->ready());
    EXPECT_EQ(m.playback->duration(), 20.0);
    // Seeks are held within 0 and the duration: -4 becomes 0 and 25 becomes 20. NAN has its own
    // row because it compares false with both bounds, so a plain clamp would let it through.
    const std::vector<std::pair<double, double>> seeks = {{-4, 0}, {NAN, 0}, {25, 20}, {7.5, 7.5}};
    for (const auto& [to, expected] : seeks) {
        m.playback->seek(to);
        EXPECT_EQ(m.playback->position(), expected) << to;
    }
    // Within a millisecond of the end, play starts from 0.
    m.playback->seek(20.0 - 0.0005);
    m.start();
    ASSERT_EQ(m.audio->plays.size(), 1u);
    EXPECT_EQ(m.audio->plays.back(), 0.0);
    EXPECT_TRUE(m.playback->isPlaying());
    EXPECT_FALSE(m.playback->isStarting());
    m.playback->play();  // while playing: nothing
    m.run();
    EXPECT_EQ(m.audio->plays.size(), 1u);

    // A seek while playing restarts at the new place.
    m.playback->seek(5.0);
    m.run();
    EXPECT_TRUE(m.playback->isStarting());
    ASSERT_EQ(m.audio->plays.size(), 2u);
    EXPECT_EQ(m.audio->plays.back(), 5.0);
    // A seek while a start is under way cancels it and stays stopped.
    m.playback->seek(6.0);
    m.run();
    EXPECT_FALSE(m.playback->isStarting());
    EXPECT_FALSE(m.playback->isPlaying());
    // The driver's success arrives after the start was cancelled. It must neither turn playback on
    // nor leave a failure.
    std::exchange(m.audio->playDone, nullptr)(playback::PreviewAudio::Timing{});  // the stale start comes back
    m.run();
    EXPECT_FALSE(m.playback->isPlaying());
    EXPECT_FALSE(m.playback->failure());
}

TEST(SpeechPlayback, LoadsCheckTheirSourcesAndALaterLoadSupersedesAWaitingOne) {
    Model m;
    // The rendition is one frame shorter than the original. Sources must match in length, and a
    // refused load leaves the playback not ready.
    auto refused = spawn(m.executor, m.playback->load(ramp(1000), ramp(999), SpeechModel::fast, {}, std::nullopt));
    m.run();
    try {
        refused.get();
        ADD_FAILURE() << "loaded a shorter rendition";
    } catch (const AudioFailure& failure) {
        EXPECT_EQ(failure.kind(), AudioFailure::Kind::invalidOutput);
    }
    EXPECT_FALSE(m.playback->ready());

    m.audio->holdLoad = true;
    auto first = spawn(m.executor, m.playback->load(ramp(1000), ramp(1000), SpeechModel::fast, {}, std::nullopt));
    m.run();
    // Taken out of the fake now, since the second load stores its own function in the same slot.
    auto firstDone = std::exchange(m.audio->loadDone, nullptr);
    auto second = spawn(m.executor, m.playback->load(ramp(2000), ramp(2000), SpeechModel::studio, {}, std::nullopt));
    m.run();
    std::exchange(m.audio->loadDone, nullptr)(std::nullopt);
    // The older load is answered last, the harder order: its late success must end in a
    // cancellation and not replace the newer content.
    firstDone(std::nullopt);
    m.run();
    EXPECT_THROW(first.get(), CancellationError);
    second.get();
    EXPECT_TRUE(m.playback->ready());
    EXPECT_EQ(m.playback->activeModel(), SpeechModel::studio);
    // The lengths tell the loads apart: 2,000 frames last about 0.042 s, the 1,000 of the first
    // load only half that.
    EXPECT_EQ(m.playback->duration(), 2000 / 48000.0);

    // add: a rendition one frame short fails; a good one during playback leaves it stopped.
    EXPECT_THROW(runTask(m.playback->add({SpeechModel::fast, false}, ramp(1999), {})), AudioFailure);
    m.start();
    auto added = spawn(m.executor, m.playback->add({SpeechModel::fast, true}, ramp(2000), {}));
    m.run();
    added.get();
    EXPECT_FALSE(m.playback->isPlaying());
    EXPECT_EQ(m.playback->polishedModels(), playback::PreviewPlayback::ModelSet{SpeechModel::fast});
    m.playback->selectModel(SpeechModel::fast);  // polished only: not selectable
    EXPECT_EQ(m.playback->activeModel(), SpeechModel::studio);
}

TEST(SpeechPlayback, EndsLoopsAndIgnoresStaleCallbacks) {
    Model m;
    m.load(2.0);
    m.start();
    // Copies of the first start's callbacks, called after the pause. They belong to a start that
    // is over, so they must report neither an end nor a failure.
    auto staleCompleted = m.audio->completed;
    auto staleFailed = m.audio->failed;
    m.playback->pause();
    staleCompleted();
    staleFailed();
    m.run();
    EXPECT_FALSE(m.playback->failure());
    EXPECT_FALSE(m.playback->isStarting());

    m.start();
    m.audio->completed();
    m.run();
    EXPECT_FALSE(m.playback->isPlaying());
    EXPECT_EQ(m.playback->position(), 2.0);

    m.playback->setLoop(true);
    m.start();
    EXPECT_EQ(m.audio->plays.back(), 0.0);  // rewound from the end
    m.audio->completed();
    m.run();
    EXPECT_TRUE(m.playback->isStarting());  // a full start again, from 0
    EXPECT_EQ(m.playback->position(), 0.0);
}

// After a read failure the driver no longer plays: the tick must not take
// that for the end (which would drop the failure and jump to the end).
TEST(SpeechPlayback, AFailureMidwayIsNotMistakenForTheEnd) {
    // With looping on, a failure mistaken for the end would start again from 0, which the count of
    // plays below would show; with it off, the position would jump to 10.
    for (bool loop : {false, true}) {
        Model m;
        m.load(10.0);
        m.playback->setLoop(loop);
        m.start();
        m.audio->heard = playback::PreviewAudio::Position{4.0, false};  // stopped by the failure
        // Long enough for the position tick to run before the failure callback arrives, which is
        // the order this test is about.
        m.advance(33ms);
        EXPECT_EQ(m.playback->position(), 4.0);
        m.audio->failed();
        m.run();
        EXPECT_EQ(m.playback->failure(), std::optional<std::string>("Playback stopped because the cleaned audio could not be read. Process the recording again."));
        EXPECT_EQ(m.playback->position(), 4.0);
        EXPECT_FALSE(m.playback->isPlaying());
        EXPECT_FALSE(m.playback->isStarting());
        EXPECT_EQ(m.audio->plays.size(), 1u);
    }
    // Reaching the end with the driver stopped still ends playback.
    Model m;
    m.load(1.0);
    m.start();
    // No completed callback is sent here. The tick alone has to conclude the end from a stopped
    // driver at 1.0 of 1.0 seconds.
    m.audio->heard = playback::PreviewAudio::Position{1.0, false};
    m.advance(33ms);
    EXPECT_FALSE(m.playback->isPlaying());
    EXPECT_EQ(m.playback->position(), 1.0);
}

TEST(SpeechPlayback, ADeviceChangeCountsOnlyWhilePlayingOrStarting) {
    Model m;
    m.load(5.0);
    m.audio->interruption();
    m.run();
    EXPECT_FALSE(m.playback->failure());
    m.start();
    m.audio->interruption();
    m.run();
    EXPECT_EQ(m.playback->failure(), std::optional<std::string>("Audio output changed. Press Play to resume on the current device."));
    EXPECT_FALSE(m.playback->isPlaying());
    m.playback->play();  // starting
    // Raised with no run after play(), so the change meets a start that has not yet got its answer
    // from the driver.
    m.audio->interruption();
    m.run();
    EXPECT_FALSE(m.playback->isStarting());
    EXPECT_EQ(m.playback->failure(), std::optional<std::string>("Audio output changed. Press Play to resume on the current device."));
}

TEST(SpeechPlayback, ReportsTheAuditionOncePerLoad) {
    struct Case {
        double duration, from, heardAt;
        bool cleaned;
        float amount;
        bool fires;
    };
    // A long clip counts from 0.5 s on, so 0.49 does not fire, while the 0.6 s clip fires at 0.3,
    // half its length. The place heard matters, not the time since Play: starting and being heard
    // at 10 fires at once. Listening to the original, or an amount of 0, does not count.
    const std::vector<Case> cases = {
        {0.6, 0, 0.3, true, 1, true},  {30, 0, 0.49, true, 1, false}, {30, 0, 0.5, true, 1, true},
        {30, 0, 5, false, 1, false},   {30, 0, 5, true, 0, false},    {30, 10, 10, true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.duration);
        Model m;
        int auditions = 0;
        m.playback->setOnAudition([&] { ++auditions; });
        m.load(c.duration);
        m.playback->setCleaned(c.cleaned);
        m.playback->setAmount(c.amount);
        m.playback->seek(c.from);
        m.start();
        m.audio->heard = playback::PreviewAudio::Position{c.heardAt, true};
        m.advance(33ms);
        EXPECT_EQ(auditions, c.fires ? 1 : 0);
        // Never twice for one load, also after a seek back.
        m.playback->seek(0);
        m.start();
        m.audio->heard = playback::PreviewAudio::Position{c.heardAt, true};
        m.advance(33ms);
        EXPECT_EQ(auditions, c.fires ? 1 : 0);
    }
}

TEST(SpeechPlayback, StartsThePictureWithTheFirstHeardSample) {
    Model m;
    m.load(20.0, true);
    m.playback->seek(12.5);
    m.start();
    ASSERT_EQ(m.picture->starts.size(), 1u);
    // 12.5 s at 48,000 units a second is 600,000. The host time is the driver's 5,000,000,000 ns
    // plus its latency of 0.1 s, so 5,100,000,000: the picture waits until the sound can be heard.
    EXPECT_EQ(m.picture->starts[0].first, (media::MediaTime{600'000, 48'000}));
    EXPECT_EQ(m.picture->starts[0].second, 5'000'000'000u + 100'000'000u);  // host + latency
    EXPECT_EQ(m.audio->plays.back(), 12.5);
    EXPECT_TRUE(m.playback->isPlaying());
}

TEST(SpeechPlayback, APictureThatNeverGetsReadyOrFailsEndsInTheStartSentence) {
    for (Status status : {Status::unknown, Status::failed}) {
        Model m;
        m.load(5.0, true);
        // Overwritten after the load, because opening the item set both statuses to ready.
        m.picture->status = status;
        m.picture->player = Status::unknown;
        m.playback->play();
        m.run();
        // At most 500 polls, five seconds of stepped time, so a start that does not give up fails
        // the checks below and cannot hang the test.
        for (int poll = 0; poll < 500 && m.playback->isStarting(); ++poll) m.advance(10ms);
        EXPECT_FALSE(m.playback->isStarting());
        EXPECT_FALSE(m.playback->isPlaying());
        EXPECT_EQ(m.playback->failure(), std::optional<std::string>("Playback couldn’t start. Try Play again or reopen the recording."));
        // The picture is waited for before the driver is asked, so a start that fails here makes
        // no sound at all.
        EXPECT_TRUE(m.audio->plays.empty());
    }
}

TEST(SpeechPlayback, PausingInAnyWaitOfTheStartLeavesNoTrace) {
    // The waits in order: 0 is readiness, 1 the seek, 2 the preroll, 3 the driver's play. Each
    // round finishes the waits before its own and pauses in the next.
    for (int wait = 0; wait < 4; ++wait) {
        SCOPED_TRACE(wait);
        Model m;
        m.load(5.0, true);
        if (wait == 0) m.picture->status = Status::unknown;  // the readiness wait
        m.playback->play();
        m.run();
        if (wait >= 2) FakePicture::finishAll(m.picture->seeks, true);  // past the seek
        m.run();
        if (wait >= 3) FakePicture::finishAll(m.picture->prerolls, true);  // past the preroll: in the driver's play
        m.run();
        m.playback->pause();
        m.run();
        m.advance(50ms);
        // Only the last round has a play pending; its answer comes after the pause and must be
        // ignored.
        if (m.audio->playDone) std::exchange(m.audio->playDone, nullptr)(playback::PreviewAudio::Timing{});
        m.run();
        EXPECT_FALSE(m.playback->isStarting());
        EXPECT_FALSE(m.playback->isPlaying());
        EXPECT_FALSE(m.playback->failure());
        EXPECT_TRUE(m.picture->starts.empty());
    }
}

TEST(SpeechPlayback, ASilentOutputOrARefusingDeviceIsSaidSo) {
    Model m;
    m.load(5.0);
    m.playback->play();
    m.run();
    // The last field marks a silent output. Playback still runs, so here a failure text and
    // isPlaying hold together.
    std::exchange(m.audio->playDone, nullptr)(playback::PreviewAudio::Timing{1, 0, true});
    m.run();
    EXPECT_TRUE(m.playback->isPlaying());
    EXPECT_EQ(m.playback->failure(), std::optional<std::string>("No audio output is available, so the preview is silent."));
    m.playback->pause();
    m.playback->play();
    m.run();
    EXPECT_FALSE(m.playback->failure());  // cleared by play
    // An empty timing makes the fake throw. The user gets the general start sentence, not the
    // exception's own text.
    std::exchange(m.audio->playDone, nullptr)(std::nullopt);
    m.run();
    EXPECT_FALSE(m.playback->isStarting());
    EXPECT_EQ(m.playback->failure(), std::optional<std::string>("Playback couldn’t start. Try Play again or reopen the recording."));
}

// Ten steps of 3 ms; a newer choice cuts the fade and glides on from where it got.
TEST(SpeechPlayback, VolumeChangesGlideFromWhereTheLastFadeGot) {
    Model m;
    m.load(5.0);  // studio active, cleaned: the original fades to 0, studio to 1
    ASSERT_EQ(m.audio->volumes.size(), 10u);
    EXPECT_EQ(m.audio->volumes.back().first, 0.0f);
    EXPECT_EQ(m.audio->volumes.back().second.at(0), 1.0f);
    m.audio->volumes.clear();
    m.playback->setCleaned(false);
    m.run();
    m.advance(3ms);
    m.advance(3ms);
    m.advance(3ms);
    // The first step comes with the run and three more with the clock, making four. At a tenth of
    // the way per step, the original has risen from 0 to 0.4.
    ASSERT_EQ(m.audio->volumes.size(), 4u);
    EXPECT_FLOAT_EQ(m.audio->volumes[3].first, 0.4f);
    m.playback->setCleaned(true);  // cut after step 4
    m.run();
    m.settle();
    // Four steps of the cut fade plus ten of the new one. The six steps that were left must not
    // appear among them.
    ASSERT_EQ(m.audio->volumes.size(), 14u);
    // The new fade starts at 0.4 and 0.6, and its first step covers a tenth of what is left: 0.4
    // falls to 0.36 and 0.6 rises to 0.64.
    EXPECT_FLOAT_EQ(m.audio->volumes[4].first, 0.4f - 0.1f * 0.4f);
    EXPECT_FLOAT_EQ(m.audio->volumes[4].second.at(0), 0.6f + 0.1f * 0.4f);
    EXPECT_EQ(m.audio->volumes.back().first, 0.0f);
    EXPECT_EQ(m.audio->volumes.back().second.at(0), 1.0f);
    EXPECT_EQ(m.playback->originalVolume(), 0.0f);
}

TEST(SpeechPlayback, APolishedBlendPlaysAtTheExportsGain) {
    Model m;
    m.load(2.0);
    std::vector<float> asked;
    playback::PlaybackVariant polished{SpeechModel::studio, true, [&asked](float amount) {
                                 asked.push_back(amount);
                                 // About 6.02 dB, which is a factor of exactly 2 in amplitude, the
                                 // volume expected for the polished rendition below.
                                 return 20.0 * std::log10(2.0);
                             }};
    // 96,000 frames match the 2.0 seconds already loaded; another length would be refused.
    auto added = spawn(m.executor, m.playback->add(polished, ramp(96'000), MediaService::PreviewEnergy{1, 1, 1}));
    m.run();
    ASSERT_TRUE(added.done());
    m.playback->setPolish(true);
    m.run();
    m.settle();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), 1.0f);  // studio's blend is the rendition alone
    EXPECT_FLOAT_EQ(m.audio->volumes.back().second.at(1), 2.0f);
    // Loudness matching sets the level itself; unpolished, no gain either.
    m.playback->setMatchLoudness(true);
    m.run();
    m.settle();
    EXPECT_FLOAT_EQ(m.audio->volumes.back().second.at(1), 1.0f);
    m.playback->setMatchLoudness(false);
    m.playback->setPolish(false);
    m.run();
    m.settle();
    EXPECT_FLOAT_EQ(m.audio->volumes.back().second.at(0), 1.0f);
}

}  // namespace
}  // namespace bc::testing
