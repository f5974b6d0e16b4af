/*
 * Raises two real signals in the test process: both must arrive through the event loop, in the
 * order raised, and destruction must restore the default action.
 */
#include "BrindlecoveDirect/App/TerminationSignals.h"

#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace bc::app {
namespace {

TEST(TerminationSignals, ReachTheEventLoopInOrderAndAreRestoredAfter) {
    std::vector<int> seen;
    {
        TerminationSignals handlers;
        handlers.onSignal = [&](int number) { seen.push_back(number); };
        ::raise(SIGHUP);
        ::raise(SIGTERM);
        EXPECT_TRUE(seen.empty()) << "handled on the event loop, not in the handler";
        ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 2; }, 5000));
        EXPECT_EQ(seen, (std::vector<int>{SIGHUP, SIGTERM}));
    }
    // Read after the scope ends; the null new action leaves the disposition unchanged.
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace bc::app
