#include "BrindlecoveDirect/Toolkit/Panels.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLineEdit>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QSpacerItem>
#include <QScreen>
#include <QGridLayout>
#include <QPushButton>

#include <algorithm>
#include <memory>
#include <utility>

namespace bc::toolkit {

namespace {

// Calls the callback once: the first of answer() and the dialog's end wins.
template <class Result>
class Once {
public:
    explicit Once(std::function<void(Result)> done) : done_(std::move(done)) {}
    void answer(Result result) {
        if (!done_) return;
        auto done = std::exchange(done_, {});
        done(std::move(result));
    }

private:
    std::function<void(Result)> done_;
};

std::filesystem::path pathOf(const QString& file) { return std::filesystem::path(file.toStdString()); }

// A file dialog that asks its check before it closes: a refusal is shown
// over the panel, which stays open with the name as typed; an accepted
// choice is the one the check may have changed.
class CheckedFileDialog : public QFileDialog {
public:
    using Check = std::function<std::optional<PanelRefusal>(std::filesystem::path&)>;
    CheckedFileDialog(QWidget* parent, const QString& title) : QFileDialog(parent, title) {}

    void setCheck(Check check) { check_ = std::move(check); }
    const std::optional<std::filesystem::path>& chosen() const { return chosen_; }

    void accept() override {
        const QStringList files = selectedFiles();
        if (!check_ || files.isEmpty()) return QFileDialog::accept();
        const QFileInfo info(files.front());
        const bool folders = fileMode() == QFileDialog::Directory;
        // A folder named in a save panel is opened, not chosen; a folder
        // panel's answer that is no folder gets Qt's own word.
        if (folders != info.isDir()) return QFileDialog::accept();
        std::filesystem::path chosen = pathOf(files.front());
        if (const auto refusal = check_(chosen)) {
            // A name the check changed is shown as it would be written, in
            // the folder it was typed with: only the last part of what was
            // typed changes. (selectFile leaves a focused name field as typed.)
            if (!folders && chosen.filename() != pathOf(files.front()).filename())
                if (auto* name = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
                    const QString typed = name->text();
                    const qsizetype slash = typed.lastIndexOf(QLatin1Char('/'));
                    name->setText(typed.left(slash + 1) + QString::fromStdString(chosen.filename().string()));
                }
            showAlert(this, {refusal->message, refusal->informative, {}, 0, true}, [](int) {});
            return;
        }
        chosen_ = chosen;
        // The name field shows what will be written.
        if (!folders) selectFile(QString::fromStdString(chosen.string()));
        QFileDialog::accept();
    }

private:
    Check check_;
    std::optional<std::filesystem::path> chosen_;
};

QFileDialog* makeFileDialog(QWidget* parent, const QString& title, const std::filesystem::path& directory) {
    auto* dialog = new CheckedFileDialog(parent, title);
    // Qt's own panel: the same on every desktop, and it can be window-modal.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    if (!directory.empty()) dialog->setDirectory(QString::fromStdString(directory.string()));
    return dialog;
}

// Wires the accept, reject and destruction of a file dialog to `once`.
template <class Result>
void wire(QFileDialog* dialog, std::shared_ptr<Once<Result>> once, std::function<Result(QFileDialog*)> accepted) {
    QObject::connect(dialog, &QDialog::accepted, dialog, [dialog, once, accepted] { once->answer(accepted(dialog)); });
    QObject::connect(dialog, &QDialog::rejected, dialog, [once] { once->answer(Result{}); });
    QObject::connect(dialog, &QObject::destroyed, [once] { once->answer(Result{}); });
}

std::optional<std::filesystem::path> firstSelected(QFileDialog* dialog) {
    if (auto* checked = dynamic_cast<CheckedFileDialog*>(dialog); checked && checked->chosen())
        return checked->chosen();
    const QStringList files = dialog->selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return pathOf(files.front());
}

}  // namespace

QDialog* showOpenPanel(QWidget* parent, const OpenPanelOptions& options,
                       std::function<void(std::vector<std::filesystem::path>)> done) {
    QFileDialog* dialog = makeFileDialog(parent, options.title, options.directory);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(options.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (!options.nameFilters.isEmpty()) dialog->setNameFilters(options.nameFilters);
    if (!options.prompt.isEmpty()) dialog->setLabelText(QFileDialog::Accept, options.prompt);
    using Result = std::vector<std::filesystem::path>;
    wire<Result>(dialog, std::make_shared<Once<Result>>(std::move(done)), [](QFileDialog* d) {
        Result paths;
        for (const QString& file : d->selectedFiles()) paths.push_back(pathOf(file));
        return paths;
    });
    dialog->open();
    return dialog;
}

QDialog* showSavePanel(QWidget* parent, const SavePanelOptions& options,
                       std::function<void(std::optional<std::filesystem::path>)> done) {
    QFileDialog* dialog = makeFileDialog(parent, options.title, options.directory);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    if (!options.nameFilters.isEmpty()) dialog->setNameFilters(options.nameFilters);
    if (!options.defaultSuffix.isEmpty()) dialog->setDefaultSuffix(options.defaultSuffix);
    if (!options.prompt.isEmpty()) dialog->setLabelText(QFileDialog::Accept, options.prompt);
    if (!options.proposedName.isEmpty()) dialog->selectFile(options.proposedName);
    static_cast<CheckedFileDialog*>(dialog)->setCheck(options.check);
    using Result = std::optional<std::filesystem::path>;
    wire<Result>(dialog, std::make_shared<Once<Result>>(std::move(done)), firstSelected);
    dialog->open();
    return dialog;
}

QDialog* showFolderPanel(QWidget* parent, const FolderPanelOptions& options,
                         std::function<void(std::optional<std::filesystem::path>)> done) {
    QFileDialog* dialog = makeFileDialog(parent, options.title, options.directory);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    if (options.check)
        static_cast<CheckedFileDialog*>(dialog)->setCheck(
            [check = options.check](std::filesystem::path& chosen) { return check(chosen); });
    if (!options.prompt.isEmpty()) dialog->setLabelText(QFileDialog::Accept, options.prompt);
    using Result = std::optional<std::filesystem::path>;
    wire<Result>(dialog, std::make_shared<Once<Result>>(std::move(done)), firstSelected);
    dialog->open();
    return dialog;
}

QDialog* showAlert(QWidget* parent, const AlertOptions& options, std::function<void(int)> done) {
    auto* box = new QMessageBox(parent);
    box->setIcon(options.warning ? QMessageBox::Warning : QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    box->setText(options.message);
    box->setInformativeText(options.informative);
    box->setWindowTitle(options.message);
    // The title repeats the message: the window is made wide enough for the
    // window manager to show it whole (with room for its buttons), up to
    // most of the screen. A QMessageBox fixes its own size, so the width is
    // a spacer in its grid.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        QFont title = box->font();
        title.setBold(true);
        int wanted = QFontMetrics(title).horizontalAdvance(options.message) + 160;
        if (const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen())
            wanted = std::min(wanted, screen->availableGeometry().width() * 4 / 5);
        grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    }
    box->setWindowModality(parent && !options.applicationModal ? Qt::WindowModal : Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The informative text label is rich by default: force plain text too.
    for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    const QStringList titles = options.buttons.isEmpty() ? QStringList{QStringLiteral("OK")} : options.buttons;
    std::vector<QPushButton*> buttons;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        QString title = titles[i];
        auto* button = box->addButton(title.replace(QLatin1Char('&'), QStringLiteral("&&")),
                                      i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        button->setAutoDefault(false);
        buttons.push_back(button);
    }
    box->setDefaultButton(buttons.front());
    const int escapeIndex = options.escapeIndex;
    if (escapeIndex >= 0 && escapeIndex < static_cast<int>(buttons.size())) box->setEscapeButton(buttons[escapeIndex]);
    auto once = std::make_shared<Once<int>>(std::move(done));
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, once, escapeIndex] {
        QAbstractButton* clicked = box->clickedButton();
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] == clicked) return once->answer(static_cast<int>(i));
        once->answer(escapeIndex);
    });
    QObject::connect(box, &QObject::destroyed, [once] { once->answer(-1); });
    if (options.applicationModal) {
        // open() would make it window-modal again.
        box->show();
        box->raise();
        box->activateWindow();
    } else {
        box->open();
    }
    return box;
}

}  // namespace bc::toolkit
