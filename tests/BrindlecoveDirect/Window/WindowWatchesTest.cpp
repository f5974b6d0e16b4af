// The main window's three watches over the workspace fakes: the review
// watch records a due review after its delay with no sheet up and the
// program active; the work watch closes the processing sheet, and only that
// sheet, when all work ends; the queue watch opens it after its delay, never
// over another sheet and not when that sheet closes while the same work
// goes on. The delays are the program's own, on the fixture's manual clock.
#include <QApplication>
#include <QDialog>

#include <algorithm>
#include <fstream>

#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Sheets/SheetState.h"
#include "BrindlecoveDirect/Toolkit/SheetHost.h"
#include "BrindlecoveDirect/Window/WorkspaceWindow.h"
#include "BrindlecoveDirect/support/WorkspaceFixture.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "Processing/ExportQueue/ReviewPromptPolicy.h"

namespace bc::testing {
namespace {

using namespace std::chrono_literals;

class WindowWatchesTest : public WorkspaceFixture {
protected:
    void SetUp() override {
        // Exports on two earlier days: the next clean run makes a review due.
        ReviewPromptPolicy policy;
        policy.successfulExports = 4;
        policy.exportDays = {"2020-1-1", "2020-1-2"};
        preferences.setData("reviewPromptPolicy", policy.toJson());
        start();
        window::WindowOptions options;
        options.resources = BRINDLECOVE_SOURCE_DIR "/resources";
        options.views.processingSheet = [](QWidget* parent, workspace::WorkspaceModel&, window::EmbeddedViews::StartedAt) {
            auto* sheet = new QDialog(parent);
            sheet->setWindowTitle(QStringLiteral("Processing"));
            return sheet;
        };
        options.applicationActive = [this] { return active; };
        options.clock = &clock;
        window = std::make_unique<window::WorkspaceWindow>(*model, options);
        window->show();
        pump();
    }
    void TearDown() override {
        model->queue().cancelRemaining();
        model->queue().cancel();
        for (const auto& gate : held) gate->open();
        runFor([&] { return !model->queue().isRunning(); });
        settle();
        window.reset();
    }
    void pump() {
        settle();
        QApplication::processEvents();
    }
    // Lets `time` pass on the manual clock, in steps, the model's work and
    // the window's events running after each.
    void wait(std::chrono::milliseconds time) {
        const std::chrono::milliseconds step = std::min(time, std::chrono::milliseconds(50));
        for (std::chrono::milliseconds passed{0}; passed < time; passed += step) {
            clock.advance(std::min(step, time - passed));
            executor.runAll();
            QApplication::processEvents();
        }
        pump();
    }
    // An export held at its start until `release`.
    std::shared_ptr<ExportJob> holdExport(const std::string& name) {
        ExportRequest request;
        request.source = home() / name;
        std::ofstream(request.source) << "x";
        request.destination = home() / ("clean-" + name);
        held.push_back(fakes.gates.hold("export-prepare:" + request.source.string()));
        auto job = model->queue().enqueue(request);
        pump();
        return job;
    }
    void release() {
        for (const auto& gate : held) gate->open();
        held.clear();
        runFor([&] { return !model->queue().hasPendingWork(); });
        pump();
    }
    std::optional<sheets::WorkspaceSheet> sheet() const { return model->sheets().sheet(); }

    const std::chrono::milliseconds kReview = window::WindowOptions{}.reviewDelay;
    const std::chrono::milliseconds kSheet = window::WindowOptions{}.processingSheetDelay;
    bool active = true;
    std::unique_ptr<window::WorkspaceWindow> window;
    std::vector<std::shared_ptr<Gate>> held;
};

TEST_F(WindowWatchesTest, TheReviewIsRecordedAfterItsDelayWithNoSheetAndTheProgramActive) {
    // The processing sheet that the export opens stays out of the way.
    holdExport("a.wav");
    model->sheets().setSheet(sheets::WorkspaceSheet::information);
    pump();
    release();
    ASSERT_TRUE(model->desk().reviewRequestPending());
    model->sheets().setSheet(std::nullopt);
    pump();

    // Not at once: only after the delay.
    wait(kReview / 4);
    EXPECT_TRUE(model->desk().reviewRequestPending()) << "recorded before its delay";
    // A sheet opened within the delay cancels it, for as long as it is up.
    model->sheets().setSheet(sheets::WorkspaceSheet::information);
    pump();
    wait(kReview * 3 / 2);
    EXPECT_TRUE(model->desk().reviewRequestPending()) << "recorded with a sheet up";
    // Closed again, a whole new delay runs.
    model->sheets().setSheet(std::nullopt);
    pump();
    wait(kReview / 4);
    EXPECT_TRUE(model->desk().reviewRequestPending()) << "the delay did not start again";
    // Another program in front when it ends: nothing recorded.
    active = false;
    wait(kReview * 3 / 2);
    EXPECT_TRUE(model->desk().reviewRequestPending()) << "recorded while another program was active";
    // Back in front: the next full delay records it.
    active = true;
    model->sheets().setSheet(sheets::WorkspaceSheet::information);
    pump();
    model->sheets().setSheet(std::nullopt);
    pump();
    wait(kReview * 3 / 2);
    EXPECT_FALSE(model->desk().reviewRequestPending());
    EXPECT_TRUE(model->desk().reviewPolicy().lastPrompt.has_value());
}

TEST_F(WindowWatchesTest, TheProcessingSheetClosesWhenTheWorkEndsButAnotherSheetStays) {
    struct Case {
        const char* name;
        sheets::WorkspaceSheet shown;
        std::optional<sheets::WorkspaceSheet> after;
    };
    const Case cases[] = {{"processing", sheets::WorkspaceSheet::processing, std::nullopt},
                          {"information", sheets::WorkspaceSheet::information, sheets::WorkspaceSheet::information}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        holdExport(std::string(c.name) + ".wav");
        model->sheets().setSheet(c.shown);
        pump();
        ASSERT_NE(window->sheets()->dialog(), nullptr);
        wait(kSheet * 2);
        EXPECT_EQ(sheet(), c.shown) << "the sheet stays while the work goes on";
        release();
        EXPECT_EQ(sheet(), c.after);
        model->sheets().setSheet(std::nullopt);
        pump();
    }
}

TEST_F(WindowWatchesTest, TheProcessingSheetOpensAfterItsDelayButNeverOverOrAfterAnotherSheet) {
    // No sheet up: it opens, after the delay.
    holdExport("a.wav");
    EXPECT_FALSE(sheet().has_value()) << "opened before its delay";
    wait(kSheet * 3);
    EXPECT_EQ(sheet(), sheets::WorkspaceSheet::processing);
    release();
    EXPECT_FALSE(sheet().has_value());

    // Another sheet up when the work starts: not over it, and not once it
    // closes while the same work goes on.
    model->sheets().setSheet(sheets::WorkspaceSheet::information);
    pump();
    holdExport("b.wav");
    wait(kSheet * 3);
    EXPECT_EQ(sheet(), sheets::WorkspaceSheet::information);
    model->sheets().setSheet(std::nullopt);
    pump();
    wait(kSheet * 3);
    EXPECT_FALSE(sheet().has_value()) << "opened when the other sheet closed";
    // A job added to the same work changes nothing either.
    holdExport("c.wav");
    wait(kSheet * 3);
    EXPECT_FALSE(sheet().has_value()) << "opened for a job added to running work";
    release();

    // Cleaning alone never opens it.
    auto hold = fakes.gates.hold("prepare:" + (home() / "talk.wav").string());
    model->preview().open({home() / "talk.wav"});
    wait(kSheet * 3);
    EXPECT_FALSE(sheet().has_value());
    hold->open();
    runUntilIdle();
}

}  // namespace
}  // namespace bc::testing
