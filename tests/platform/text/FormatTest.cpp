/*
 * Checks number-to-text functions against tables of expected strings, and repeats the plain-number
 * tables while a locale with a decimal comma is in force, once through C++ and once through the C
 * library. Each locale test first proves that an ordinary formatter picks the locale up, then runs
 * the shared expectations and restores the previous locale, which is a process-wide setting that
 * later tests would inherit.
 */
#include "platform/text/Format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <locale>
#include <sstream>

#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

struct FixedCase {
    double value;
    int decimals;
    const char* expected;
};

// Rounding goes by the stored double: the one nearest 0.05 lies slightly above it and gives 0.1.
// Large values are written out without an exponent, and a negative number of decimals acts as 0.
const FixedCase kFixed[] = {
    {-16.0, 1, "-16.0"},
    {-16.04, 1, "-16.0"},
    {0.05, 1, "0.1"},
    {2.675, 2, "2.67"},  // the nearest double lies below 2.675
    {1234567.891, 2, "1234567.89"},
    {3.0, 0, "3"},
    {0.5, 3, "0.500"},
    {1e21, 0, "1000000000000000000000"},
    {7.25, -1, "7"},
};

// The smallest value is here because its magnitude does not fit the type, so negating it first
// would overflow.
const std::pair<std::int64_t, const char*> kIntegers[] = {
    {0, "0"},
    {-1234567, "-1234567"},
    {1234567890123, "1234567890123"},
    {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
};

void expectPlainFormatting() {
    for (const FixedCase& c : kFixed) EXPECT_EQ(formatFixed(c.value, c.decimals), c.expected) << c.value;
    for (const auto& [value, expected] : kIntegers) EXPECT_EQ(formatInteger(value), expected);
}

TEST(Format, FixedAndIntegerTexts) { expectPlainFormatting(); }

// A C++ locale with a decimal comma and thousands grouping.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // The character of value 3 asks for groups of three digits, which turns 16000 into 16.000.
    std::string do_grouping() const override { return "\3"; }
};

TEST(Format, IgnoresTheGlobalCppLocale) {
    // The locale takes ownership of the facet, so there is no delete. Setting the global locale
    // returns the old one, kept for the end of the test.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    std::ostringstream localeDependent;
    localeDependent.imbue(std::locale());
    localeDependent << std::fixed;
    localeDependent.precision(1);
    localeDependent << -16000.0;
    EXPECT_EQ(localeDependent.str(), "-16.000,0");  // the locale really is in force
    expectPlainFormatting();
    std::locale::global(previous);
}

// Makes the German C locale available, compiling it when the system lacks it.
bool useGermanCLocale(const std::filesystem::path& scratch) {
    // A successful call also puts the locale in force, so true means it is already active for the
    // caller.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8")) return true;
    if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) return false;
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + (scratch / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    // A failing exit status alone is not taken as failure: it counts only if no compiled locale
    // was left in the folder.
    if (std::system(command.c_str()) != 0 && !std::filesystem::exists(scratch / "de_DE.UTF-8")) return false;
    ::setenv("LOCPATH", scratch.c_str(), 1);
    // The C library looks in LOCPATH while loading a locale, so the variable is needed just for
    // this call, and the loaded locale stays active after it is removed.
    const bool ok = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    ::unsetenv("LOCPATH");
    return ok;
}

TEST(Format, IgnoresTheCLocale) {
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("FormatTest-");
    // A null name only asks for the current setting. The answer is copied because later setlocale
    // calls may overwrite it.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // Skipping needs no restore, since a setlocale call that fails leaves the locale as it was.
    if (!useGermanCLocale(scratch.path())) GTEST_SKIP() << "no German locale can be made here (package locales)";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", -16.0);
    EXPECT_STREQ(buffer, "-16,0");  // the locale really is in force
    expectPlainFormatting();
    std::setlocale(LC_ALL, previous.c_str());
}

}  // namespace
}  // namespace bc

namespace bc {
namespace {

// Units step by 1000 and halves round away from zero, so 1500 gives 2 KB and -1500 gives -2 KB. KB
// has no decimals, MB up to one and GB and above up to two, with trailing zeros dropped. The unit
// is chosen after rounding: 999,950,000 would be 1000.0 MB and so reads 1 GB.
TEST(Format, ByteCountsInFileStyle) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},  // rounds up to 1000 KB, so the unit steps up
        {1'000'000, "1 MB"},
        {1'050'000, "1.1 MB"},
        {584'500'000, "584.5 MB"},
        {8'388'608, "8.4 MB"},
        {999'950'000, "1 GB"},
        {1'234'567'890, "1.23 GB"},
        {1'500'000'000, "1.5 GB"},
        {2'000'000'000'000, "2 TB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
        {-1500, "-2 KB"},
        {-1, "-1 byte"},
        {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
    };
    for (const auto& [bytes, expected] : cases) EXPECT_EQ(formatByteCount(bytes), expected) << bytes;
}

// Digits are cut, not rounded: 0.0999 is 9.99% and gives 9.9%, and 0.9999 stays at 99%, so 100%
// appears only when it is reached. One decimal is shown below 10%, except for exact zero. NaN
// reads as 0%, and a huge fraction stops at a fixed ceiling.
TEST(Format, PercentTextsNeverRoundUp) {
    const std::pair<double, const char*> cases[] = {
        {0, "0%"},       {0.0005, "0.0%"}, {0.0347, "3.4%"}, {0.0999, "9.9%"},
        {0.1, "10%"},    {0.4299, "42%"},  {0.9999, "99%"},  {1, "100%"},
        {-0.5, "-50%"},  {std::nan(""), "0%"}, {1e300, "1000000000000000%"},
    };
    for (const auto& [fraction, expected] : cases) EXPECT_EQ(percentText(fraction), expected) << fraction;
}

}  // namespace
}  // namespace bc
