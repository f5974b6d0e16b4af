/*
 * Drives QuitGuard through the callbacks it is built with, and counts what it asks for in return:
 * cancellations, terminations and withdrawn questions. A quit starts with requestQuit, which may
 * ask first, or with quitWithoutAsking, which cancels running work directly; workChanged tells the
 * guard to look at the work again. The harness keeps the answer and completion callbacks, so a
 * test chooses when, in what order and how often they arrive. Termination is only counted, so the
 * guard lives on and a second quit would show.
 */
#include "BrindlecoveDirect/App/QuitGuard.h"

#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace bc::app {
namespace {

using Reply = QuitGuard::Reply;

// The guard over a fake model whose flags the test sets; the alert and the
// cancellation answer only when the test says so.
struct Harness {
    bool linked = true;
    bool pendingWork = false;
    bool preparing = false;
    bool addingBatch = false;
    // Empty until the guard raises its alert; calling it earlier would throw
    // std::bad_function_call. finishCancel is likewise empty until a cancellation starts.
    std::function<void(bool)> answerAlert;
    std::function<void()> finishCancel;
    int cancels = 0;
    int terminations = 0;
    int withdrawals = 0;
    // The lambdas capture this, so a Harness must stay where it was built and not be copied or
    // moved. The guard is declared last so that the flags and counters exist before it and outlive
    // it.
    QuitGuard guard{{
        [this] { return linked; },
        [this] { return pendingWork || preparing || addingBatch; },
        [this](std::function<void(bool)> answer) { answerAlert = std::move(answer); },
        [this](std::function<void()> done) {
            // Only records the request: the work flags stay set and nothing completes until the
            // test calls finishCancel.
            ++cancels;
            finishCancel = std::move(done);
        },
        [this] { ++terminations; },
        [this] { ++withdrawals; },
    }};
};

TEST(QuitGuard, QuitsAtOnceWithNothingToLose) {
    // Two ways to have nothing to lose: work pending with no model linked, and a linked model with
    // no work.
    for (bool linked : {false, true}) {
        Harness h;
        h.linked = linked;
        h.pendingWork = !linked;  // without a model, work is never guarded
        EXPECT_EQ(h.guard.requestQuit(), Reply::now);
        EXPECT_EQ(h.guard.alertsShown(), 0);
        EXPECT_EQ(h.cancels, 0);
        EXPECT_EQ(h.terminations, 1);
    }
}

TEST(QuitGuard, WorkThatEndsWhileTheQuestionWaitsQuits) {
    Harness h;
    h.pendingWork = true;
    EXPECT_EQ(h.guard.requestQuit(), Reply::later);
    h.guard.workChanged();
    EXPECT_EQ(h.withdrawals, 0) << "still running: the question stays";
    h.pendingWork = false;
    // The guard reads the work again, finds none, and takes the question down before quitting
    // without an answer.
    h.guard.workChanged();
    EXPECT_EQ(h.withdrawals, 1);
    EXPECT_EQ(h.terminations, 1);
    EXPECT_EQ(h.cancels, 0) << "nothing left to cancel";
    h.answerAlert(false);  // the withdrawn question's late answer
    h.guard.workChanged();
    EXPECT_EQ(h.terminations, 1);
    EXPECT_EQ(h.guard.lastOutcome(), Reply::now);
}

TEST(QuitGuard, EachKindOfWorkAsksAndTheAnswerDecides) {
    struct Case {
        const char* work;
        // A pointer to member lets the same steps run with each of the three work flags.
        bool Harness::*flag;
    };
    for (const Case& c : {Case{"queue", &Harness::pendingWork}, Case{"preparing", &Harness::preparing},
                          Case{"batch", &Harness::addingBatch}}) {
        SCOPED_TRACE(c.work);
        {
            // "Keep Working": nothing cancelled, no quit; the next request asks again.
            Harness h;
            h.*c.flag = true;
            EXPECT_EQ(h.guard.requestQuit(), Reply::later);
            EXPECT_EQ(h.guard.alertsShown(), 1);
            EXPECT_EQ(h.guard.requestQuit(), Reply::later) << "no second alert while one is up";
            EXPECT_EQ(h.guard.alertsShown(), 1);
            h.answerAlert(false);
            EXPECT_EQ(h.guard.lastOutcome(), Reply::cancel);
            EXPECT_FALSE(h.guard.quitting());
            EXPECT_EQ(h.cancels, 0);
            EXPECT_EQ(h.terminations, 0);
            // The refusal has reset the guard, so this request raises a second alert instead of
            // being taken for a repeat.
            EXPECT_EQ(h.guard.requestQuit(), Reply::later);
            EXPECT_EQ(h.guard.alertsShown(), 2);
        }
        {
            // "Cancel Work and Quit": quits only once the cancelled work has stopped.
            Harness h;
            h.*c.flag = true;
            EXPECT_EQ(h.guard.requestQuit(), Reply::later);
            h.answerAlert(true);
            EXPECT_TRUE(h.guard.quitting());
            EXPECT_EQ(h.cancels, 1);
            EXPECT_EQ(h.terminations, 0);
            EXPECT_EQ(h.guard.requestQuit(), Reply::later) << "a request while cancelling";
            EXPECT_EQ(h.guard.alertsShown(), 1);
            EXPECT_EQ(h.cancels, 1);
            h.finishCancel();
            EXPECT_EQ(h.terminations, 1);
            EXPECT_EQ(h.guard.lastOutcome(), Reply::now);
        }
    }
}

TEST(QuitGuard, ASignalCancelsWithoutAskingAndQuitsWithinTheGrace) {
    {
        Harness h;
        h.pendingWork = true;
        // A minute is far longer than this block runs, so the termination below comes from
        // finishCancel and not from the grace running out.
        h.guard.quitWithoutAsking(std::chrono::milliseconds(60000));
        EXPECT_EQ(h.guard.alertsShown(), 0);
        EXPECT_EQ(h.cancels, 1);
        EXPECT_EQ(h.terminations, 0);
        h.guard.quitWithoutAsking(std::chrono::milliseconds(60000));
        EXPECT_EQ(h.cancels, 1) << "a second signal starts nothing new";
        h.finishCancel();
        EXPECT_EQ(h.terminations, 1);
        // Completion reported twice must not quit twice.
        h.finishCancel();
        EXPECT_EQ(h.terminations, 1);
    }
    {
        // Work that does not stop cannot hold the quit beyond the grace.
        Harness h;
        h.preparing = true;
        // finishCancel is never called here, so only the 1 ms grace can end the wait. qWaitFor
        // keeps processing events meanwhile, for up to five seconds.
        h.guard.quitWithoutAsking(std::chrono::milliseconds(1));
        EXPECT_TRUE(QTest::qWaitFor([&] { return h.terminations == 1; }, 5000));
    }
    {
        // A signal while the alert is up decides; the late answer changes nothing.
        Harness h;
        h.addingBatch = true;
        h.guard.requestQuit();
        h.guard.quitWithoutAsking(std::chrono::milliseconds(60000));
        // A "no" would normally drop the quit, but the signal has already replaced the question,
        // so quitting stays true.
        h.answerAlert(false);
        EXPECT_TRUE(h.guard.quitting());
        h.finishCancel();
        EXPECT_EQ(h.terminations, 1);
    }
    {
        Harness h;
        // With no work there is nothing to wait for: the quit happens within the call, without a
        // cancellation.
        h.guard.quitWithoutAsking(std::chrono::milliseconds(60000));
        EXPECT_EQ(h.cancels, 0);
        EXPECT_EQ(h.terminations, 1);
    }
}

}  // namespace
}  // namespace bc::app
