/*
 * Tests the open, save and folder panels and the alert, which return at once and report through a
 * callback. Whatever ends a panel, be it a choice, Escape or the destruction of the dialog or its
 * parent, the callback must run exactly once, with an empty result or -1 if the dialog was
 * destroyed unanswered. The tests count the answers and act on the returned dialog; some then run
 * pending deletions to see that the dialog's end adds no second answer. An optional check can
 * change or refuse a choice while the panel is still open.
 */
#include "BrindlecoveDirect/Toolkit/Panels.h"

#include <QAbstractButton>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace bc::toolkit {
namespace {

// toStdString gives UTF-8, which a path keeps byte for byte on POSIX systems.
std::filesystem::path pathOf(const QString& path) { return path.toStdString(); }

TEST(Panels, OpenPanelAnswersOnceWithTheChosenFilesInOrder) {
    QTemporaryDir folder;
    for (const char* name : {"b.wav", "a.mp4"}) {
        QFile file(folder.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QWidget window;
    window.show();
    int answers = 0;
    std::vector<std::filesystem::path> chosen;
    auto* dialog = qobject_cast<QFileDialog*>(showOpenPanel(
        &window, {QStringLiteral("Open"), QStringLiteral("Open"), {}, true, pathOf(folder.path())},
        [&](std::vector<std::filesystem::path> files) {
            ++answers;
            chosen = std::move(files);
        }));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(answers, 0) << "open() returns at once";
    // Several names go into the dialog's name field in quotes. b.wav comes first here and in the
    // answer, so the order is the chosen one, not the alphabet's.
    dialog->selectFile(QStringLiteral("\"b.wav\" \"a.mp4\""));
    // accept is protected in QFileDialog, so it is called by name; the direct connection makes it
    // run before the next line.
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    EXPECT_EQ(answers, 1);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0], pathOf(folder.filePath(QStringLiteral("b.wav"))));
    EXPECT_EQ(chosen[1], pathOf(folder.filePath(QStringLiteral("a.mp4"))));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(answers, 1);
}

TEST(Panels, APanelThatGoesWithItsParentAnswersNothingOnce) {
    auto* sheet = new QWidget;
    sheet->show();
    int answers = 0;
    // A starting value that is not empty shows that the callback itself delivered the empty one.
    std::optional<std::filesystem::path> chosen = "unset";
    showFolderPanel(sheet, {QStringLiteral("Choose"), QStringLiteral("Export Here"), {}},
                    [&](std::optional<std::filesystem::path> folder) {
                        ++answers;
                        chosen = folder;
                    });
    // Deleting the parent deletes the panel with it, and the callback runs during that delete, so
    // what it captures must still be alive.
    delete sheet;
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(chosen, std::nullopt);
}

TEST(Panels, SavePanelNeverAsksToReplaceAndProposesTheName) {
    QTemporaryDir folder;
    QFile existing(folder.filePath(QStringLiteral("Talk_clean.wav")));
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.close();
    QWidget window;
    window.show();
    std::optional<std::filesystem::path> chosen;
    int answers = 0;
    auto* dialog = qobject_cast<QFileDialog*>(showSavePanel(
        &window,
        {QStringLiteral("Export"), QStringLiteral("Export"), pathOf(folder.path()), QStringLiteral("Talk_clean"),
         QStringLiteral("wav"), {QStringLiteral("*.wav")}},
        [&](std::optional<std::filesystem::path> path) {
            ++answers;
            chosen = path;
        }));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
    // Nothing was typed, so the answer is the proposed name with its suffix: Talk_clean and wav
    // give Talk_clean.wav, a file that exists.
    QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(chosen, pathOf(folder.filePath(QStringLiteral("Talk_clean.wav"))));
    // No question box came up.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(Panels, APanelsCheckChangesOrRefusesTheChoiceBeforeItCloses) {
    QTemporaryDir folder;
    QWidget window;
    window.show();
    const auto in = [&](const char* name) { return pathOf(folder.filePath(QString::fromLatin1(name))); };
    // The check puts ".wav" on and refuses a name that starts with "taken".
    const auto check = [](std::filesystem::path& chosen) -> std::optional<PanelRefusal> {
        // The path comes by reference, so a change made here becomes the panel's answer:
        // episode12.mp3 turns into episode12.wav.
        if (chosen.extension() != ".wav") chosen.replace_extension("wav");
        if (chosen.filename().string().rfind("taken", 0) == 0)
            return PanelRefusal{QStringLiteral("“taken.wav” already exists."), QStringLiteral("Choose another name.")};
        return std::nullopt;
    };
    const struct {
        const char* typed;
        bool refused;
        const char* answer;
    } rows[] = {{"episode12.mp3", false, "episode12.wav"}, {"taken.wav", true, nullptr}, {"fine", false, "fine.wav"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.typed);
        int answers = 0;
        std::optional<std::filesystem::path> chosen;
        SavePanelOptions options{QStringLiteral("Export"), QStringLiteral("Export"), pathOf(folder.path()), {},
                                 QStringLiteral("wav"), {QStringLiteral("WAV (*.wav)")}, check};
        // An accepted panel may be deleted once it closes; QPointer then turns null instead of
        // dangling, which the lookup of the message box below relies on.
        QPointer<QFileDialog> dialog = qobject_cast<QFileDialog*>(showSavePanel(&window, options, [&](auto path) {
            ++answers;
            chosen = path;
        }));
        ASSERT_TRUE(dialog);
        dialog->selectFile(QString::fromLatin1(row.typed));
        QMetaObject::invokeMethod(dialog, "accept", Qt::DirectConnection);
        auto* refusal = dialog ? dialog->findChild<QMessageBox*>() : nullptr;
        if (row.refused) {
            EXPECT_EQ(answers, 0);
            ASSERT_TRUE(dialog && dialog->isVisible()) << "the panel stays";
            ASSERT_NE(refusal, nullptr);
            EXPECT_TRUE(refusal->isVisible());
            EXPECT_EQ(refusal->text(), QStringLiteral("“taken.wav” already exists."));
            // A refusal is not an answer, so the count is still 0; ending the open panel gives the
            // one empty answer.
            delete dialog;
            EXPECT_EQ(answers, 1);
            EXPECT_EQ(chosen, std::nullopt);
        } else {
            EXPECT_EQ(refusal, nullptr);
            EXPECT_EQ(answers, 1);
            EXPECT_EQ(chosen, in(row.answer));
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // A folder panel refuses a folder its check refuses, and takes another.
    QDir(folder.path()).mkdir(QStringLiteral("locked"));
    QDir(folder.path()).mkdir(QStringLiteral("open"));
    std::optional<std::filesystem::path> picked;
    FolderPanelOptions options{QStringLiteral("Choose"), QStringLiteral("Export Here"), pathOf(folder.path()),
                               [](const std::filesystem::path& chosen) -> std::optional<PanelRefusal> {
                                   // The folder is refused by name alone; its permissions are left
                                   // as they were. The path is const here, so this check can't
                                   // change the choice.
                                   if (chosen.filename() != "locked") return std::nullopt;
                                   return PanelRefusal{QStringLiteral("“locked” can’t be written to."), {}};
                               }};
    QPointer<QFileDialog> panel = qobject_cast<QFileDialog*>(
        showFolderPanel(&window, options, [&](std::optional<std::filesystem::path> f) { picked = f; }));
    panel->selectFile(folder.filePath(QStringLiteral("locked")));
    QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
    ASSERT_TRUE(panel && panel->isVisible());
    ASSERT_NE(panel->findChild<QMessageBox*>(), nullptr);
    // Removes the refusal box so the same panel, still open, can take a second choice.
    delete panel->findChild<QMessageBox*>();
    panel->selectFile(folder.filePath(QStringLiteral("open")));
    QMetaObject::invokeMethod(panel, "accept", Qt::DirectConnection);
    EXPECT_EQ(picked, in("open"));
}

TEST(Panels, AlertsAnswerWithTheButtonIndexAndShowTextsPlainly) {
    QWidget window;
    window.show();
    struct Case {
        int click;  // -1: Escape, -2: destroyed
        int expected;
    };
    // Buttons answer with their place in the list given to the alert. Escape answers 0, the same
    // as Keep Working, so it can't quit; a destroyed alert answers -1, which is no button.
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{-1, 0}, Case{-2, -1}}) {
        // No case expects 99, so an alert that never answered would show.
        int answer = 99;
        int answers = 0;
        QPointer<QDialog> dialog = showAlert(
            &window,
            {QStringLiteral("<b>Work</b> is still in progress"), QStringLiteral("a & b <i>c</i>"),
             {QStringLiteral("Keep Working"), QStringLiteral("Cancel Work and Quit")}, 0, true},
            [&](int index) {
                ++answers;
                answer = index;
            });
        auto* box = qobject_cast<QMessageBox*>(dialog.data());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        // The box shows its texts in child labels, so their format is checked too: in rich text
        // the tags would vanish into bold and italics. Labels without text are passed over.
        for (QLabel* label : box->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            }
        }
        ASSERT_EQ(box->buttons().size(), 2);
        EXPECT_EQ(box->defaultButton()->text(), QStringLiteral("Keep Working"));
        if (c.click >= 0) {
            // Buttons are found by their text, as the box may lay them out in another order than
            // they were given.
            for (QAbstractButton* button : box->buttons())
                if (button->text() == (c.click == 0 ? QStringLiteral("Keep Working") : QStringLiteral("Cancel Work and Quit")))
                    button->click();
        } else if (c.click == -1) {
            QTest::keyClick(box, Qt::Key_Escape);
        } else {
            delete box;
        }
        EXPECT_EQ(answers, 1) << c.click;
        EXPECT_EQ(answer, c.expected) << c.click;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(answers, 1);
    }
}

}  // namespace
}  // namespace bc::toolkit
