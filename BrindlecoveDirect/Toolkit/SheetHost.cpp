#include "BrindlecoveDirect/Toolkit/SheetHost.h"

#include <QDialog>
#include <QPushButton>
#include <QWidget>

#include <utility>

namespace bc::ui {

SheetHost::SheetHost(QWidget* window, std::function<std::optional<int>()> wanted, std::function<void()> clear)
    : QObject(window), window_(window), wanted_(std::move(wanted)), clear_(std::move(clear)) {}

SheetHost::~SheetHost() {
    if (dialog_) {
        dialog_->disconnect(this);
        dialog_->deleteLater();
    }
}

void SheetHost::add(int key, Factory factory) { factories_[key] = std::move(factory); }

void SheetHost::closeShown() {
    QDialog* closing = dialog_;
    if (closing == nullptr) return;
    const int key = *shownKey_;
    dialog_ = nullptr;
    shownKey_.reset();
    closing->disconnect(this);
    closing->hide();
    closing->deleteLater();
    emit sheetClosed(key);
}

void SheetHost::refresh() {
    if (refreshing_) return;
    refreshing_ = true;
    const std::optional<int> wanted = wanted_();
    if (dialog_ && shownKey_ == wanted) {
        refreshing_ = false;
        return;
    }
    closeShown();
    const auto factory = wanted ? factories_.find(*wanted) : factories_.end();
    if (factory != factories_.end()) {
        QDialog* dialog = factory->second(window_);
        if (dialog != nullptr) {
            const int key = *wanted;
            dialog_ = dialog;
            shownKey_ = key;
            dialog->setWindowModality(Qt::WindowModal);
            connect(dialog, &QDialog::finished, this, [this, dialog, key] {
                if (dialog_ != dialog) return;
                dialog_ = nullptr;
                shownKey_.reset();
                dialog->disconnect(this);
                dialog->deleteLater();
                emit sheetClosed(key);
                if (wanted_() == key) clear_();
                refresh();
            });
            // Deleted behind our back (no finished signal): nothing is shown.
            connect(dialog, &QObject::destroyed, this, [this, key] {
                if (dialog_ == nullptr && shownKey_ == key) shownKey_.reset();
            });
            dialog->open();
            emit sheetOpened(key);
        }
    }
    refreshing_ = false;
}

void setReturnButton(QDialog* dialog, QPushButton* button) {
    for (QPushButton* each : dialog->findChildren<QPushButton*>()) {
        each->setAutoDefault(false);
        each->setDefault(false);
    }
    if (button != nullptr) {
        button->setAutoDefault(true);
        button->setDefault(true);
    }
}

void prepareSheet(QDialog* dialog, const QString& accessibleName) {
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAccessibleName(accessibleName);
    dialog->setWindowTitle(accessibleName);
}

}  // namespace bc::ui
