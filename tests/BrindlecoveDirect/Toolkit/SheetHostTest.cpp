#include "BrindlecoveDirect/Toolkit/SheetHost.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <optional>

namespace bc::toolkit {
namespace {

struct SheetFixture {
    QWidget window;
    std::optional<int> sheet;
    int clears = 0;
    SheetHost host{&window, [this] { return sheet; }, [this] {
                       ++clears;
                       sheet.reset();
                   }};
    SheetFixture() {
        for (int key : {1, 2}) {
            host.add(key, [key](QWidget* parent) {
                auto* dialog = new QDialog(parent);
                dialog->setObjectName(QStringLiteral("sheet%1").arg(key));
                return dialog;
            });
        }
        window.show();
    }
};

TEST(SheetHost, FollowsTheModelAndClearsOnlyASheetStillNamed) {
    SheetFixture f;
    f.sheet = 1;
    f.host.refresh();
    QPointer<QDialog> first = f.host.dialog();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->objectName(), QStringLiteral("sheet1"));
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return first->isActiveWindow(); }, 1000)) << "the sheet has the keyboard";

    // A to B: A goes quietly (no clear), B comes, the model keeps B.
    f.sheet = 2;
    f.host.refresh();
    EXPECT_EQ(f.clears, 0);
    EXPECT_EQ(f.sheet, 2);
    QPointer<QDialog> second = f.host.dialog();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->objectName(), QStringLiteral("sheet2"));
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(first) << "deleted later, not at once";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(first);

    // The user closes B: the model is cleared.
    second->reject();
    EXPECT_EQ(f.clears, 1);
    EXPECT_EQ(f.sheet, std::nullopt);
    EXPECT_EQ(f.host.shownKey(), std::nullopt);

    // A sheet closing after the model already named another leaves that one.
    f.sheet = 1;
    f.host.refresh();
    QPointer<QDialog> again = f.host.dialog();
    f.sheet = 2;  // not yet refreshed
    again->reject();
    EXPECT_EQ(f.clears, 1);
    EXPECT_EQ(f.sheet, 2);
    ASSERT_TRUE(f.host.dialog());
    EXPECT_EQ(f.host.dialog()->objectName(), QStringLiteral("sheet2"));

    // None closes it without a clear.
    f.sheet.reset();
    f.host.refresh();
    EXPECT_EQ(f.host.dialog(), nullptr);
    EXPECT_EQ(f.clears, 1);
}

TEST(SheetHost, ASheetClosingFromItsOwnHandlerIsSafe) {
    SheetFixture f;
    f.host.add(3, [](QWidget* parent) {
        auto* dialog = new QDialog(parent);
        auto* done = new QPushButton(QStringLiteral("Done"), dialog);
        QObject::connect(done, &QPushButton::clicked, dialog, [dialog] {
            dialog->accept();
            // Still inside the dialog's own handler: it must still exist.
            dialog->setObjectName(QStringLiteral("touched"));
        });
        return dialog;
    });
    f.sheet = 3;
    f.host.refresh();
    auto* done = f.host.dialog()->findChild<QPushButton*>();
    QPointer<QDialog> dialog = f.host.dialog();
    done->click();
    EXPECT_EQ(f.sheet, std::nullopt);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->objectName(), QStringLiteral("touched"));
}

// Clicks and keys as the window system delivers them, so that a window a
// modal dialog blocks would never see them.
TEST(SheetHost, ASheetHoldsTheWindowsContentButNotItsMenuBar) {
    QMainWindow window;
    QMenu* file = window.menuBar()->addMenu(QStringLiteral("File"));
    QAction* quit = file->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QSignalSpy quits(quit, &QAction::triggered);
    auto* content = new QPushButton(QStringLiteral("Export…"), &window);
    window.setCentralWidget(content);
    QSignalSpy presses(content, &QPushButton::clicked);
    std::optional<int> sheet = 1;
    SheetHost host(&window, [&] { return sheet; }, [&] { sheet.reset(); });
    host.add(1, [](QWidget* parent) { return new QDialog(parent); });
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    host.refresh();
    QDialog* dialog = host.dialog();
    ASSERT_NE(dialog, nullptr);
    QWindow* main = window.windowHandle();
    const auto at = [&](QWidget* widget, QPoint point) { return widget->mapTo(&window, point); };

    // The content is held: a click goes nowhere and brings the sheet forward.
    QApplication::setActiveWindow(&window);
    QTest::mouseClick(main, Qt::LeftButton, {}, at(content, content->rect().center()));
    EXPECT_EQ(presses.count(), 0);
    EXPECT_TRUE(dialog->isActiveWindow());
    QApplication::setActiveWindow(&window);
    QTest::keyClick(main, Qt::Key_Space);
    EXPECT_EQ(presses.count(), 0);

    // The menu bar is not: File opens, Quit and its shortcut work.
    QTest::mouseClick(main, Qt::LeftButton, {}, at(window.menuBar(), window.menuBar()->actionGeometry(file->menuAction()).center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return file->isVisible(); }, 1000)) << "File ▸ opened over the sheet";
    QTest::mouseClick(file->windowHandle(), Qt::LeftButton, {}, file->actionGeometry(quit).center());
    EXPECT_EQ(quits.count(), 1);
    QApplication::setActiveWindow(&window);
    QTest::keyClick(main, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits.count(), 2);

    // Closed, the sheet hands the window back, keyboard and all.
    dialog->reject();
    EXPECT_TRUE(window.isActiveWindow());
    QTest::mouseClick(main, Qt::LeftButton, {}, at(content, content->rect().center()));
    EXPECT_EQ(presses.count(), 1);
}

// A fixed-size sheet over a window shorter than it is fitted into the
// window; over a taller window it keeps its own height.
TEST(SheetHost, ASheetIsNoTallerThanItsWindow) {
    for (const int windowHeight : {560, 900}) {
        SCOPED_TRACE(windowHeight);
        QWidget window;
        window.resize(868, windowHeight);
        std::optional<int> sheet = 1;
        SheetHost host{&window, [&] { return sheet; }, [&] { sheet.reset(); }};
        host.add(1, [](QWidget* parent) {
            auto* dialog = new QDialog(parent);
            dialog->setFixedSize(540, 580);
            return dialog;
        });
        window.show();
        host.refresh();
        ASSERT_TRUE(host.dialog());
        EXPECT_EQ(host.dialog()->width(), 540);
        // With a title bar as tall as the window's, the sheet fits in it.
        const int decoration = window.frameGeometry().height() - window.height();
        if (windowHeight < 580 + decoration) EXPECT_EQ(host.dialog()->height() + decoration, windowHeight);
        else EXPECT_EQ(host.dialog()->height(), 580);
    }
}

TEST(SheetHost, ReturnPressesOnlyTheChosenButton) {
    QWidget window;
    window.show();
    auto* dialog = new QDialog(&window);
    auto* layout = new QVBoxLayout(dialog);
    auto* cancel = new QPushButton(QStringLiteral("Cancel Export"), dialog);
    auto* keep = new QPushButton(QStringLiteral("Keep Working"), dialog);
    layout->addWidget(cancel);
    layout->addWidget(keep);
    QSignalSpy cancels(cancel, &QPushButton::clicked);
    QSignalSpy keeps(keep, &QPushButton::clicked);
    setReturnButton(dialog, nullptr);
    dialog->open();
    cancel->setFocus();
    QTest::keyClick(dialog, Qt::Key_Return);
    EXPECT_EQ(cancels.count(), 0) << "a focused button is no default";
    EXPECT_EQ(keeps.count(), 0);
    EXPECT_TRUE(dialog->isVisible());

    setReturnButton(dialog, keep);
    cancel->setFocus();
    QTest::keyClick(dialog, Qt::Key_Return);
    EXPECT_EQ(cancels.count(), 0);
    EXPECT_EQ(keeps.count(), 1);
    delete dialog;
}

}  // namespace
}  // namespace bc::toolkit
