// The information sheet over the workspace fakes: its three segments, the
// text each shows, Save Diagnostics… under Diagnostics alone, the report in
// a fixed-pitch font and Escape closing it.
#include <QButtonGroup>
#include <QFontMetrics>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <nlohmann/json.hpp>

#include "BrindlecoveDirect/Housekeeping/InformationView.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"
#include "platform/fs/SafeFiles.h"

namespace bc::testing {
namespace {

class InformationViewTest : public ViewsFixture {
protected:
    std::unique_ptr<housekeeping::InformationView> view() {
        auto shown = std::make_unique<housekeeping::InformationView>(model->housekeeping(),
                                                               BRINDLECOVE_SOURCE_DIR "/resources", &window);
        window.show();
        shown->show();
        pump();
        return shown;
    }
    QAbstractButton* segment(housekeeping::InformationView& v, housekeeping::InformationTopic topic) {
        return v.topics()->button(static_cast<int>(topic));
    }
};

TEST_F(InformationViewTest, EachSegmentShowsItsTextAndOnlyDiagnosticsCanBeSaved) {
    model->housekeeping().showInformation(housekeeping::InformationTopic::privacy);
    auto v = view();
    struct Case {
        housekeeping::InformationTopic topic;
        const char* segmentText;
        std::string text;
        bool save;
        bool fixedPitch;
    };
    // Fixed pitch as the reader sees it: narrow and wide glyphs, digits and
    // stops, all one advance. (A font's declared spacing is not to be
    // trusted: fontconfig lists some monospaced fonts without it.)
    const auto fixedPitch = [](const QFontMetrics& metrics) {
        const int advance = metrics.horizontalAdvance(QLatin1Char('i'));
        for (const char glyph : {'W', 'm', '0', '.', ' '})
            if (metrics.horizontalAdvance(QLatin1Char(glyph)) != advance) return false;
        return true;
    };
    const Case cases[] = {
        {housekeeping::InformationTopic::privacy, "Privacy",
         housekeeping::informationText(housekeeping::InformationTopic::privacy, BRINDLECOVE_SOURCE_DIR "/resources"), false, false},
        {housekeeping::InformationTopic::notices, "Notices",
         housekeeping::informationText(housekeeping::InformationTopic::notices, BRINDLECOVE_SOURCE_DIR "/resources"), false, false},
        {housekeeping::InformationTopic::diagnostics, "Diagnostics", model->housekeeping().diagnosticsText(), true, true},
        {housekeeping::InformationTopic::privacy, "Privacy",
         housekeeping::informationText(housekeeping::InformationTopic::privacy, BRINDLECOVE_SOURCE_DIR "/resources"), false, false},
    };
    ASSERT_EQ(v->topics()->buttons().size(), 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segmentText);
        QAbstractButton* button = segment(*v, c.topic);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), QString::fromUtf8(c.segmentText));
        QTest::mouseClick(button, Qt::LeftButton);
        pump();
        EXPECT_EQ(model->housekeeping().informationTopic(), c.topic);
        for (QAbstractButton* other : v->topics()->buttons())
            EXPECT_EQ(other->isChecked(), other == button) << other->text().toStdString();
        ASSERT_FALSE(c.text.empty());
        EXPECT_EQ(v->textView()->toPlainText().toStdString(), c.text);
        EXPECT_EQ(v->saveButton()->isVisible(), c.save);
        if (c.fixedPitch) {
            EXPECT_TRUE(fixedPitch(v->textView()->fontMetrics())) << v->textView()->font().family().toStdString();
        } else {
            // The prose in the sheet's own font, whichever the desktop has.
            EXPECT_EQ(v->textView()->font(), v->font());
        }
    }
    // The resources are real texts, not the missing-resource sentence.
    EXPECT_NE(cases[0].text, housekeeping::kMissingInformationText);
    EXPECT_NE(cases[1].text, housekeeping::kMissingInformationText);

    // Opened on a topic from the menus, the sheet follows.
    model->housekeeping().showInformation(housekeeping::InformationTopic::diagnostics);
    pump();
    EXPECT_TRUE(segment(*v, housekeeping::InformationTopic::diagnostics)->isChecked());
    EXPECT_TRUE(v->saveButton()->isVisible());

    // Save Diagnostics… writes the report where the panel says.
    fakes.diagnosticsPanelAnswer = home() / "Brindlecove-diagnostics.json";
    v->saveButton()->click();
    runFor([&] { return std::filesystem::exists(*fakes.diagnosticsPanelAnswer); });
    EXPECT_EQ(nlohmann::json::parse(fs::readFile(*fakes.diagnosticsPanelAnswer, 1 << 20))["mediaProcessing"], "local");
}

TEST_F(InformationViewTest, EscapeAndDoneCloseIt) {
    const std::function<void(housekeeping::InformationView&)> ways[] = {
        [](housekeeping::InformationView& v) { QTest::keyClick(&v, Qt::Key_Escape); },
        [](housekeeping::InformationView& v) { QTest::keyClick(v.textView(), Qt::Key_Escape); },
        [](housekeeping::InformationView& v) { v.doneButton()->click(); },
    };
    int way = 0;
    for (const auto& close : ways) {
        SCOPED_TRACE(way++);
        auto v = view();
        v->textView()->setFocus();
        ASSERT_TRUE(v->isVisible());
        close(*v);
        pump();
        EXPECT_FALSE(v->isVisible());
        EXPECT_EQ(v->result(), QDialog::Rejected);
    }
}

}  // namespace
}  // namespace bc::testing
