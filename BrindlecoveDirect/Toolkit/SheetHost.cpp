#include "BrindlecoveDirect/Toolkit/SheetHost.h"

#include <QApplication>
#include <QDialog>
#include <QDragEnterEvent>
#include <QMenuBar>
#include <QPushButton>
#include <QPoint>
#include <QWidget>

#include <utility>

namespace bc::toolkit {

SheetHost::SheetHost(QWidget* window, std::function<std::optional<int>()> wanted, std::function<void()> clear)
    : QObject(window), window_(window), wanted_(std::move(wanted)), clear_(std::move(clear)) {}

SheetHost::~SheetHost() {
    holdWindow(false);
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
    sheetGone(closing);
    closing->hide();
    closing->deleteLater();
    emit sheetClosed(key);
}

void SheetHost::sheetGone(QDialog* dialog) {
    holdWindow(false);
    // The keyboard goes back to the window the sheet was over (without a
    // window manager nobody else gives it back).
    if (dialog->isActiveWindow() && window_->isVisible()) window_->activateWindow();
}

void SheetHost::holdWindow(bool hold) {
    if (hold == holding_) return;
    holding_ = hold;
    if (hold) qApp->installEventFilter(this);
    else qApp->removeEventFilter(this);
}

bool SheetHost::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ContextMenu:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: break;
    default: return false;
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget == nullptr || dialog_ == nullptr || widget->window() != window_) return false;
    // The menu bar stays the window's own.
    for (QWidget* w = widget; w != nullptr && w != window_; w = w->parentWidget())
        if (qobject_cast<QMenuBar*>(w) != nullptr) return false;
    if (event->type() == QEvent::DragEnter) static_cast<QDragEnterEvent*>(event)->ignore();
    if (event->type() == QEvent::MouseButtonPress) {
        dialog_->raise();
        dialog_->activateWindow();
    }
    return true;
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
            // Not modal: a modal sheet would hold the menu bar too.
            dialog->setWindowModality(Qt::NonModal);
            connect(dialog, &QDialog::finished, this, [this, dialog, key] {
                if (dialog_ != dialog) return;
                dialog_ = nullptr;
                shownKey_.reset();
                dialog->disconnect(this);
                sheetGone(dialog);
                dialog->deleteLater();
                emit sheetClosed(key);
                if (wanted_() == key) clear_();
                refresh();
            });
            // Deleted behind our back (no finished signal): nothing is shown.
            connect(dialog, &QObject::destroyed, this, [this, key] {
                if (dialog_ == nullptr && shownKey_ == key) shownKey_.reset();
                if (dialog_ == nullptr) holdWindow(false);
            });
            // The sheet with its own title bar (as tall as the window's)
            // fits in the window: at the window's least height a fixed-height
            // sheet would stand over the window's title bar. Its form scrolls.
            const int room = 2 * window_->height() - window_->frameGeometry().height();
            const bool fitted = room > 0 && dialog->height() > room;
            if (fitted) dialog->setFixedHeight(room);
            holdWindow(true);
            dialog->show();
            // Centred, it would still reach above the window: it stands at
            // the window's top instead.
            if (fitted) {
                const QPoint origin = window_->mapToGlobal(QPoint(0, 0));
                dialog->move(origin.x() + (window_->width() - dialog->frameGeometry().width()) / 2, origin.y());
            }
            dialog->raise();
            dialog->activateWindow();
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
    dialog->setAccessibleName(accessibleName);
    dialog->setWindowTitle(accessibleName);
}

}  // namespace bc::toolkit
