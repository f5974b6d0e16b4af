#pragma once
// Sheets: dialogs over the main window, following the model's one "sheet"
// field.
//
// A sheet holds the window's content as a window-modal dialog would (clicks,
// keys, the wheel and drops there go nowhere; a click brings the sheet
// forward) but not its menu bar: Quit and the other menu commands stay
// reachable while a long export shows its sheet, as on desktops whose menu
// bar is the program's. The commands themselves refuse what a shown sheet
// forbids.
//
// refresh() makes the shown dialog match the sheet the model names: another
// name closes the shown one (quietly) and opens the new one; none closes it.
// A dialog the user closes (Escape, a button that accepts or rejects) asks
// the model to clear the sheet only while the model still names it, so a
// sheet that replaced it stays. Dialogs open with open(), never exec() (no
// nested event loop), and go with deleteLater(): a sheet may close while one
// of its own panels or handlers is still on the stack.

#include <QDialog>
#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <optional>

class QPushButton;
class QWidget;

namespace bc::toolkit {

class SheetHost : public QObject {
    Q_OBJECT

public:
    using Factory = std::function<QDialog*(QWidget* parent)>;

    // `wanted` reads the model's sheet; `clear` sets it to none (called only
    // while `wanted` still gives the closing sheet's key).
    SheetHost(QWidget* window, std::function<std::optional<int>()> wanted, std::function<void()> clear);
    ~SheetHost() override;

    // The dialog for `key`; a key without a factory shows nothing.
    void add(int key, Factory factory);
    void refresh();

    QDialog* dialog() const { return dialog_; }
    std::optional<int> shownKey() const { return dialog_ ? shownKey_ : std::nullopt; }

    bool eventFilter(QObject* watched, QEvent* event) override;

signals:
    void sheetOpened(int key);
    void sheetClosed(int key);

private:
    void closeShown();
    // The window's input goes to the sheet while one is shown.
    void holdWindow(bool hold);
    void sheetGone(QDialog* dialog);

    QWidget* window_;
    std::function<std::optional<int>()> wanted_;
    std::function<void()> clear_;
    std::map<int, Factory> factories_;
    QPointer<QDialog> dialog_;
    std::optional<int> shownKey_;
    bool refreshing_ = false;
    bool holding_ = false;
};

// Makes `button` the one Return presses in `dialog` (nullptr: none). Qt makes
// every push button of a dialog an auto-default, so a focused one would take
// Return otherwise (and, say, cancel an export).
void setReturnButton(QDialog* dialog, QPushButton* button);

// Named and titled; the host decides how it holds the window.
void prepareSheet(QDialog* dialog, const QString& accessibleName);

}  // namespace bc::toolkit
