// Whole percents, as every progress text shows them.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "BrindlecoveDirect/Toolkit/PercentText.h"

namespace bc::toolkit {
namespace {

TEST(PercentText, PercentagesDropTheFractionAndClampToTheRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        double fraction;
        int percent;
    };
    // 0.999 gives 99, not 100: the fraction is cut, not rounded. NaN, which no comparison can
    // place in the range, must come out as 0, while the two infinities clamp to its ends.
    for (Row row : {Row{0.999, 99}, Row{1.0, 100}, Row{1.7, 100}, Row{-0.2, 0}, Row{nan, 0}, Row{inf, 100},
                    Row{-inf, 0}, Row{0.429, 42}, Row{0.0, 0}})
        EXPECT_EQ(wholePercent(row.fraction), row.percent) << row.fraction;
}

}  // namespace
}  // namespace bc::toolkit
