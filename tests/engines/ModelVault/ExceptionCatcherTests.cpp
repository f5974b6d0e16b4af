/*
 * Checks how performCatchingException reports the outcome of a block: true when it returns
 * normally, false with a message when it throws ModelRuntimeException. Exceptions of other types
 * must reach the caller.
 */
#include "engines/ExceptionCatcher/ExceptionCatcher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engines/ExceptionCatcher/ModelRuntimeException.h"

namespace bc {
namespace {

TEST(ExceptionCatcher, NormalReturnLeavesThePresetMessage) {
    std::string message = "preset";
    int ran = 0;
    EXPECT_TRUE(performCatchingException([&] { ++ran; }, &message));
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(message, "preset");
}

TEST(ExceptionCatcher, RuntimeExceptionsBecomeFalseAndAMessage) {
    struct Case {
        ModelRuntimeException raised;
        std::string expected;
    };
    // The message is the name, a colon and a space, then the reason. A missing reason and an empty
    // one read the same, and the separator stays.
    const std::vector<Case> cases = {
        {ModelRuntimeException("ModelLoadError", "the signature has no output"), "ModelLoadError: the signature has no output"},
        {ModelRuntimeException("PredictionError"), "PredictionError: "},
        {ModelRuntimeException("PredictionError", ""), "PredictionError: "},
    };
    for (const Case& c : cases) {
        std::string message = "preset";
        EXPECT_FALSE(performCatchingException([&] { throw c.raised; }, &message));
        EXPECT_EQ(message, c.expected);
        // The message pointer is optional; with null the caller learns only that the block failed.
        EXPECT_FALSE(performCatchingException([&] { throw c.raised; }, nullptr));
    }
}

TEST(ExceptionCatcher, OtherExceptionsPassThrough) {
    std::string message = "preset";
    EXPECT_THROW(performCatchingException([] { throw std::runtime_error("other"); }, &message), std::runtime_error);
    // An int is not derived from std::exception, so this also covers thrown values outside that
    // hierarchy.
    EXPECT_THROW(performCatchingException([] { throw 7; }, &message), int);
    EXPECT_EQ(message, "preset");
}

}  // namespace
}  // namespace bc
