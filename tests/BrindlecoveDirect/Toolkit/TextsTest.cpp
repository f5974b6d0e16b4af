/*
 * Checks the helpers that turn values and outside strings into what the interface shows: times,
 * one-line texts, elided labels, drawn symbols and addresses handed to the desktop. Strings from
 * outside must show literally, so markup is escaped and line breaks and direction controls are
 * taken out. The tests stand alone, except that the last one replaces the launcher that
 * openWebPage and openFolder share.
 */
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/Toolkit/Icons.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Toolkit/TimeText.h"
#include "BrindlecoveDirect/Toolkit/UrlOpener.h"

#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace bc::toolkit {
namespace {

TEST(TimeText, WholeSecondsAsMinutesAndSeconds) {
    struct Case {
        double seconds;
        const char* text;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Seconds are cut, not rounded, and minutes run on past 60 without hours: 3725 is 62 * 60 + 5.
    // Negative and non-finite values read 0:00. 1e300 does not fit a 64-bit integer and is
    // expected at the largest one: 9223372036854775807 / 60 is 153722867280912930, remainder 7.
    for (const Case& c : {Case{0, "0:00"}, Case{59.9, "0:59"}, Case{65, "1:05"}, Case{3600, "60:00"},
                          Case{3725, "62:05"}, Case{-3, "0:00"}, Case{-0.5, "0:00"}, Case{nan, "0:00"},
                          Case{inf, "0:00"}, Case{-inf, "0:00"}, Case{1e300, "153722867280912930:07"}}) {
        EXPECT_EQ(timeText(c.seconds), c.text) << c.seconds;
    }
}

TEST(Strings, OutsideTextsStayLiteralAndOnOneLine) {
    // Each control character becomes a space of its own, with no collapsing: \r and \t side by
    // side leave two spaces before the c.
    EXPECT_EQ(oneLine(QStringLiteral("a\nb\r\tc")), QStringLiteral("a b  c"));
    // Overrides and isolates are dropped, so "\u202Egpj.exe" cannot pose as "exe.jpg".
    EXPECT_EQ(oneLine(QString::fromUtf8("talk\u202Egpj.exe\u2066x\u2069")), QStringLiteral("talkgpj.exex"));
    // Accents, dashes and characters outside the 16-bit range, which QString holds as surrogate
    // pairs, must pass unchanged.
    EXPECT_EQ(oneLine(QString::fromUtf8("Caf\u00e9 \u2014 \U0001F3A4")), QString::fromUtf8("Caf\u00e9 \u2014 \U0001F3A4"));
    // Qt reads a single ampersand in a menu title as the mark of a shortcut letter; doubled, it is
    // drawn as one.
    EXPECT_EQ(menuTitle(QStringLiteral("Q&A.wav")), QStringLiteral("Q&&A.wav"));
    EXPECT_EQ(plainToolTip(QStringLiteral("<b>x</b> & y")), QStringLiteral("<qt>&lt;b&gt;x&lt;/b&gt; &amp; y</qt>"));
    EXPECT_EQ(fileNameText("/a/b/line\nbreak.wav"), QStringLiteral("line break.wav"));
}

TEST(ElidedLabel, AHostileNameIsOneElidedLiteralLine) {
    ElidedLabel label;
    label.resize(200, 30);
    // The 4000 x's offer no place to break, so the label can only elide them.
    const QString name = QStringLiteral("<b>bold</b> & more\n") + QString(4000, QLatin1Char('x')) + QStringLiteral(".wav");
    label.setText(name);
    label.setToolTipFollowsText(true);
    const QStringList lines = label.displayedLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("<b>bold</b> & more x"))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith(QChar(0x2026)));
    EXPECT_TRUE(label.isElided());
    EXPECT_LE(label.fontMetrics().horizontalAdvance(lines[0]), 200);
    // The hint stays bounded although the full text is far wider; otherwise one long name could
    // stretch the whole layout.
    EXPECT_LE(label.sizeHint().width(), 490);
    EXPECT_TRUE(label.toolTip().startsWith(QStringLiteral("<qt>&lt;b&gt;bold")));
    // Screen readers get the whole line, not the elided one.
    EXPECT_EQ(label.accessibleName(), oneLine(name));
}

TEST(ElidedLabel, SeveralLinesWrapAndTheLastIsElided) {
    ElidedLabel label;
    label.setMaximumLines(2);
    label.resize(160, 60);
    label.setText(QStringLiteral("one two three four five six seven eight nine ten eleven twelve thirteen"));
    const QStringList lines = label.displayedLines();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("one two")));
    EXPECT_TRUE(lines[1].endsWith(QChar(0x2026)));
    // Held to the two lines allowed, though the whole text needs more at this width.
    EXPECT_EQ(label.heightForWidth(160), 2 * label.fontMetrics().lineSpacing());
    label.setText(QStringLiteral("short"));
    EXPECT_EQ(label.displayedLines(), QStringList{QStringLiteral("short")});
    EXPECT_FALSE(label.isElided());
}

TEST(Icons, EverySymbolDrawsSomethingInItsColour) {
    for (std::string_view name : symbolNames()) {
        const QImage image = symbolPixmap(name, 24, QColor(200, 30, 40)).toImage();
        ASSERT_FALSE(image.isNull()) << name;
        // A pixmap can be non-null and still blank, so the pixels that are more than half opaque
        // are counted. The colour asked for has far more red than green, so a symbol drawn in
        // black or grey fails too.
        int inked = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) > 128) {
                    ++inked;
                    EXPECT_GT(qRed(image.pixel(x, y)), qGreen(image.pixel(x, y))) << name;
                }
        EXPECT_GT(inked, 10) << name;
        EXPECT_FALSE(symbolIcon(name).isNull()) << name;
    }
    for (const char* name : {"waveform", "film", "clock", "play.fill", "pause.fill", "checkmark.circle", "xmark"})
        EXPECT_TRUE(hasSymbol(name)) << name;
    EXPECT_TRUE(symbolPixmap("no.such.symbol", 24, Qt::black).isNull());
}

TEST(UrlOpener, OnlyHttpsPagesAndExistingFoldersReachTheDesktop) {
    std::vector<QUrl> launched;
    setUrlLauncherForTesting([&](const QUrl& url) {
        launched.push_back(url);
        return true;
    });
    struct Case {
        const char* address;
        bool opens;
    };
    for (const Case& c : {Case{"https://example.org/download?v=2", true}, Case{"http://example.org/", false},
                          Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                          Case{"https:///no-host", false}, Case{"https://user:pw@example.org/", false},
                          Case{"HTTPS://EXAMPLE.ORG/", true}, Case{"ftp://example.org/", false},
                          Case{"", false}, Case{"example.org", false}, Case{"https://exa mple.org/", false}}) {
        // The result and the launcher must agree: one launch for an address that opens, none for
        // one refused. The scheme matches in either case, but https alone is not enough: a missing
        // host, a user name with password or a space in the host is refused.
        launched.clear();
        EXPECT_EQ(openWebPage(c.address), c.opens) << c.address;
        EXPECT_EQ(launched.size(), c.opens ? 1u : 0u) << c.address;
    }
    launched.clear();
    EXPECT_TRUE(openFolder(QDir::tempPath().toStdString()));
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0], QUrl::fromLocalFile(QDir::tempPath()));
    EXPECT_FALSE(openFolder("/no/such/folder"));
    EXPECT_FALSE(openFolder("relative"));
    EXPECT_EQ(launched.size(), 1u);
    // The launcher above refers to the local vector, so it must not stay installed after this
    // test.
    setUrlLauncherForTesting({});
}

}  // namespace
}  // namespace bc::toolkit
