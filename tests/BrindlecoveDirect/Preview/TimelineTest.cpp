/*
 * Checks the preview's waveform, scrub bar and picture view by sending them simulated input and
 * reading back what they show or ask for. The first two work through closures from a fake preview:
 * some read its state, the others take seeks, play and pause, which land in a log of texts. A test
 * sets the fake's fields, acts on the view and compares the log. The picture view gets its frames
 * through a shared sink instead, and the test runs the event loop until they show.
 */
#include "BrindlecoveDirect/Preview/PictureView.h"
#include "BrindlecoveDirect/Preview/Timeline.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QLabel>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace bc::preview {
namespace {

// A preview that records what the views ask of it.
struct FakePreview {
    bool ready = true;
    double position = 0;
    double duration = 60;
    bool playing = false;
    std::vector<std::string> calls;
    // The closures hold a pointer to this object, so it must stay in place and outlive the view;
    // the tests declare it first. A seek is logged but leaves position as it was, so a test that
    // needs the playhead elsewhere sets it by hand.
    TimelineBinding binding() {
        return {[this] { return ready; },
                [this] { return position; },
                [this] { return duration; },
                [this] { return playing; },
                [this](double t) { calls.push_back("seek " + std::to_string(t)); },
                [this](double t) { calls.push_back("seekPreview " + std::to_string(t)); },
                [this] {
                    playing = true;
                    calls.push_back("play");
                },
                [this] {
                    playing = false;
                    calls.push_back("pause");
                }};
    }
};

TEST(WaveformBars, GeometryOfTheBars) {
    EXPECT_TRUE(waveformBars({}, 400, 100).empty());
    // Values are held to 0 to 1, NaN counting as 0, and scaled to 85 of the 100 points, with a
    // floor of one point so silence still shows. Six values in 60 points make slots of 10: the bar
    // at index 5 starts at 50, and its width of 6.5 leaves a gap.
    const auto bars = waveformBars({1.7f, 1.0f, 0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f}, 60, 100);
    ASSERT_EQ(bars.size(), 6u);
    EXPECT_DOUBLE_EQ(bars[0].height(), 85);
    EXPECT_DOUBLE_EQ(bars[1].height(), 85);
    for (int i : {2, 3, 4}) EXPECT_DOUBLE_EQ(bars[i].height(), 1) << i;
    EXPECT_DOUBLE_EQ(bars[5].height(), 42.5);
    EXPECT_DOUBLE_EQ(bars[5].top(), (100 - 42.5) / 2);
    EXPECT_DOUBLE_EQ(bars[5].left(), 50);
    EXPECT_DOUBLE_EQ(bars[5].width(), 6.5);
    // 800 values in 400 points: half-point slots, bars a point wide, overlapping.
    const auto dense = waveformBars(std::vector<float>(800, 0.5f), 400, 100);
    EXPECT_DOUBLE_EQ(dense[1].left(), 0.5);
    EXPECT_DOUBLE_EQ(dense[1].width(), 1);
}

TEST(WaveformBars, PlayedShare) {
    EXPECT_EQ(playedFraction(false, 30, 60), 0);
    EXPECT_EQ(playedFraction(true, 30, 60), 0.5);
    EXPECT_EQ(playedFraction(true, 90, 60), 1);
    EXPECT_EQ(playedFraction(true, -1, 60), 0);
    EXPECT_EQ(playedFraction(true, 0, 0), 0);
    EXPECT_EQ(playedFraction(true, std::numeric_limits<double>::quiet_NaN(), 60), 0);
}

TEST(PlaybackWaveform, SeeksWhereTheClickEndsOnlyWhenReady) {
    FakePreview preview;
    PlaybackWaveform waveform(preview.binding());
    waveform.setRecording(std::vector<float>(800, 0.5f), 60);
    waveform.resize(400, 118);
    waveform.show();
    // 100 of 400 points is a quarter of 60 seconds, so 15; the right edge gives the full 60.
    QTest::mouseClick(&waveform, Qt::LeftButton, {}, QPoint(100, 50));
    QTest::mouseClick(&waveform, Qt::LeftButton, {}, QPoint(400, 50));
    // Pressed inside, moved and released left of the view: the start.
    QTest::mousePress(&waveform, Qt::LeftButton, {}, QPoint(200, 50));
    QTest::mouseMove(&waveform, QPoint(300, 50));
    EXPECT_EQ(preview.calls.size(), 2u) << "moving without releasing does nothing";
    QTest::mouseRelease(&waveform, Qt::LeftButton, {}, QPoint(-30, 50));
    EXPECT_EQ(preview.calls, (std::vector<std::string>{"seek 15.000000", "seek 60.000000", "seek 0.000000"}));

    preview.calls.clear();
    preview.ready = false;
    QTest::mouseClick(&waveform, Qt::LeftButton, {}, QPoint(100, 50));
    waveform.stepBy(1);
    EXPECT_TRUE(preview.calls.empty());

    // A recording of no length counts as a millisecond.
    preview.ready = true;
    // The length given here wins over the binding's duration, still 60: half of 0.001 seconds is
    // 0.0005.
    waveform.setRecording({}, 0);
    QTest::mouseClick(&waveform, Qt::LeftButton, {}, QPoint(200, 50));
    EXPECT_EQ(preview.calls, (std::vector<std::string>{"seek 0.000500"}));
}

TEST(PlaybackWaveform, KeysAndAssistiveToolsStepFiveSecondsWithinTheRecording) {
    FakePreview preview;
    PlaybackWaveform waveform(preview.binding());
    waveform.setRecording(std::vector<float>(10, 0.5f), 60);
    waveform.show();
    waveform.setFocus();
    // 57 + 5 is held to the end at 60, and 2 - 5 to the start at 0; from 30 the assistive increase
    // gives 35.
    preview.position = 57;
    QTest::keyClick(&waveform, Qt::Key_Right);
    preview.position = 2;
    QTest::keyClick(&waveform, Qt::Key_Left);
    preview.position = 30;
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&waveform);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Slider);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Recording waveform"));
    ASSERT_NE(accessible->valueInterface(), nullptr);
    accessible->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
    EXPECT_EQ(preview.calls, (std::vector<std::string>{"seek 60.000000", "seek 0.000000", "seek 35.000000"}));
}

TEST(PlaybackScrubBar, FollowsThePlayheadExceptWhileHeld) {
    for (bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "playing" : "paused");
        FakePreview preview;
        preview.playing = playing;
        PlaybackScrubBar bar(preview.binding());
        bar.resize(400, 30);
        bar.show();
        preview.position = 65;
        bar.refresh();
        EXPECT_EQ(bar.elapsedLabel()->text(), QStringLiteral("1:05"));
        EXPECT_EQ(bar.totalLabel()->text(), QStringLiteral("1:00"));
        EXPECT_EQ(bar.slider()->value(), 60000) << "clamped to the range";

        // Emitting the signal acts as a grab of the handle. The press pauses the preview, which
        // sets playing to false, so the bar has to remember the earlier state to know whether to
        // resume.
        emit bar.slider()->sliderPressed();
        EXPECT_TRUE(bar.isScrubbing());
        EXPECT_EQ(bar.resumeAfterScrub(), playing);
        bar.slider()->setValue(12000);  // the user drags
        EXPECT_EQ(bar.elapsedLabel()->text(), QStringLiteral("0:12"));
        preview.position = 40;  // the playhead moves meanwhile
        bar.refresh();
        EXPECT_EQ(bar.slider()->value(), 12000);
        EXPECT_EQ(bar.elapsedLabel()->text(), QStringLiteral("0:12"));
        emit bar.slider()->sliderReleased();
        EXPECT_FALSE(bar.isScrubbing());
        // One pause and one seek, at the last dragged value, even when the preview was already
        // paused; play follows only if it was playing at the press.
        std::vector<std::string> expected{"pause", "seekPreview 12.000000"};
        if (playing) expected.push_back("play");
        EXPECT_EQ(preview.calls, expected);
    }
}

TEST(PlaybackScrubBar, DisabledUntilReadyAndRangedOverAtLeastAMillisecond) {
    FakePreview preview;
    preview.ready = false;
    preview.duration = 0;
    PlaybackScrubBar bar(preview.binding());
    EXPECT_FALSE(bar.slider()->isEnabled());
    EXPECT_EQ(bar.slider()->maximum(), 1);
    EXPECT_EQ(bar.totalLabel()->text(), QStringLiteral("0:00"));
    preview.ready = true;
    // An infinite length can't be written as minutes and seconds, so the label stays at 0:00. The
    // empty log below also shows that a refresh sends no seek when it sets the slider.
    preview.duration = std::numeric_limits<double>::infinity();
    bar.refresh();
    EXPECT_TRUE(bar.slider()->isEnabled());
    EXPECT_EQ(bar.totalLabel()->text(), QStringLiteral("0:00"));
    EXPECT_TRUE(preview.calls.empty());
}

TEST(PictureView, ShowsTheNewestFrameSentFromAnotherThread) {
    auto view = std::make_unique<PictureView>();
    view->resize(400, 200);
    view->show();
    auto frame = [](int width, int height, std::uint32_t colour) {
        auto f = std::make_shared<media::VideoFrame>();
        f->width = width;
        f->height = height;
        f->pixels.assign(std::size_t(width) * height, colour);
        return std::shared_ptr<const media::VideoFrame>(f);
    };
    const std::shared_ptr<PictureSink> sink = view->sink();
    std::thread decoder([&] {
        for (int i = 0; i < 50; ++i) sink->present(frame(16, 9, 0xff000000u + i));
    });
    decoder.join();
    // The last of the 50 frames carries i = 49, hex 31, in its blue byte. Earlier frames may go by
    // unseen, as the wait ends on the newest.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->frame() && view->frame()->pixel(0, 0) == 0xff000031u; }, 2000));
    const QImage shot = view->grab().toImage();
    // 16:9 in 400 × 200: letterboxed left and right, the picture in the middle.
    EXPECT_EQ(PictureView::fittedRect(QRectF(0, 0, 400, 200), 16, 9), QRectF(22.2222222222222, 0, 355.555555555556, 200));
    // The grab is in device pixels, so the middle is taken from its own size. Height is the limit
    // here: 200 × 16 / 9 is 355.6 wide, which leaves bars of 22.2 on both sides, and x = 5 falls
    // in the left one.
    EXPECT_EQ(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor(0, 0, 0x31));
    EXPECT_EQ(shot.pixelColor(5, shot.height() / 2), QColor(Qt::black));
    sink->present(nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->frame() == nullptr; }, 2000));
    // The preview may keep the sink longer than the window lives.
    view.reset();
    // Nothing is compared here: the frame has no view to go to, and running the events brings out
    // a delivery that would still reach for the destroyed one.
    sink->present(frame(4, 4, 0xffffffffu));
    QCoreApplication::processEvents();
}

}  // namespace
}  // namespace bc::preview
