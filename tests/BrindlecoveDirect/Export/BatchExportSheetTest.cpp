// The batch export sheet over a real workspace model with fake services.
#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "BrindlecoveDirect/Export/BatchExportSheet.h"
#include "BrindlecoveDirect/Export/ExportOptionsSheet.h"
#include "BrindlecoveDirect/Export/ProcessingViews.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"

namespace bc::testing {
namespace {

using State = ExportJob::State;

class BatchExportSheetTest : public ViewsFixture {};

// Every enabled control a user could reach is named and in the Tab chain.
void expectNamedAndReachable(QWidget* root) {
    root->show();
    QApplication::processEvents();
    std::set<QWidget*> reached;
    QWidget* first = root->nextInFocusChain();
    for (QWidget* w = first; w && !reached.count(w); w = w->nextInFocusChain()) reached.insert(w);
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root) || !w->isEnabled()) continue;
        if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QComboBox*>(w)) continue;
        const QString name = w->accessibleName().isEmpty() ? qobject_cast<QAbstractButton*>(w)
                                                                 ? qobject_cast<QAbstractButton*>(w)->text()
                                                                 : QString()
                                                           : w->accessibleName();
        EXPECT_FALSE(name.isEmpty()) << w->metaObject()->className();
        if (w->focusPolicy() != Qt::NoFocus) {
            EXPECT_TRUE(reached.count(w)) << name.toStdString();
        }
    }
}

TEST_F(BatchExportSheetTest, BatchSheetCountsCandidatesAndNeedsOne) {
    const auto a = file("A.wav");
    const auto b = file("B.wav");
    describe(a);
    describe(b);
    model->preview().open({a, b});
    runUntilIdle();
    views::BatchExportSheet sheet(model->desk(), model->preview(), &window);
    EXPECT_EQ(sheet.intro()->text().toStdString(), views::batchIntroText(2));
    EXPECT_TRUE(sheet.chooseFolderButton()->isEnabled());

    sheet.formatBox()->setCurrentIndex(3);
    emit sheet.formatBox()->activated(3);
    EXPECT_EQ(model->desk().batchFormat(), "webm");
    EXPECT_FALSE(sheet.opusQualityBox()->isHidden());
    EXPECT_EQ(sheet.opusQualityBox()->itemText(2), QStringLiteral("High · 128 kbps mono, 160 stereo"));

    model->preview().removeFromSession(a);
    model->preview().removeFromSession(b);
    pump();
    EXPECT_EQ(sheet.intro()->text().toStdString(), views::batchIntroText(0));
    EXPECT_FALSE(sheet.chooseFolderButton()->isEnabled());
    sheet.show();
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(sheet.result(), QDialog::Rejected);
    expectNamedAndReachable(&sheet);
}

}  // namespace
}  // namespace bc::testing
