/*
 * Filters wheel events for the whole application and sends those over an unfocused value control
 * to the scroll bar of the panel around it. redirectWheel decides; returning true stops the event
 * before the control sees it.
 */
#include "BrindlecoveDirect/Toolkit/WheelGuard.h"

#include <QAbstractScrollArea>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QScrollBar>
#include <QWheelEvent>

#include <cstdlib>

namespace bc::toolkit {

namespace {

class WheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Wheel && redirectWheel(watched, event)) return true;
        return QObject::eventFilter(watched, event);
    }
};

// A control that changes a value when the wheel turns over it.
bool takesWheel(const QWidget* widget) {
    // A scroll bar is itself a QAbstractSlider, so it has to be ruled out first. This also ends
    // the redirect: the copy sent to the bar passes the filter again and goes through.
    if (qobject_cast<const QScrollBar*>(widget)) return false;
    return qobject_cast<const QAbstractSlider*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget) ||
           qobject_cast<const QComboBox*>(widget);
}

QAbstractScrollArea* panelOf(QWidget* widget) {
    // The search stops at the control's own window, so a dialog's control never scrolls a panel of
    // the window beneath.
    for (QWidget* up = widget->parentWidget(); up && !up->isWindow(); up = up->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) return area;
    return nullptr;
}

}  // namespace

bool redirectWheel(QObject* receiver, QEvent* event) {
    auto* widget = qobject_cast<QWidget*>(receiver);
    if (widget == nullptr || event->type() != QEvent::Wheel) return false;
    // A spin box's line edit receives the wheel for its spin box.
    if (!takesWheel(widget) && widget->parentWidget() && qobject_cast<QAbstractSpinBox*>(widget->parentWidget()))
        widget = widget->parentWidget();
    if (!takesWheel(widget) || widget->hasFocus()) return false;
    QAbstractScrollArea* area = panelOf(widget);
    if (area == nullptr) return false;
    auto* wheel = static_cast<QWheelEvent*>(event);
    // A delta of (120, 0) goes to the horizontal bar, (0, 120) to the vertical one; a tie goes to
    // the vertical.
    const bool sideways = std::abs(wheel->angleDelta().x()) > std::abs(wheel->angleDelta().y());
    QScrollBar* bar = sideways ? area->horizontalScrollBar() : area->verticalScrollBar();
    if (bar == nullptr) return true;
    QWheelEvent copy(bar->mapFromGlobal(wheel->globalPosition()), wheel->globalPosition(), wheel->pixelDelta(),
                     wheel->angleDelta(), wheel->buttons(), wheel->modifiers(), wheel->phase(), wheel->inverted(),
                     wheel->source());
    QCoreApplication::sendEvent(bar, &copy);
    return true;
}

void installWheelGuard() {
    static QPointer<QObject> installed;
    // The QPointer empties when the application deletes the guard, so a later application can
    // install its own.
    if (installed || qApp == nullptr) return;
    auto* guard = new WheelGuard(qApp);
    qApp->installEventFilter(guard);
    installed = guard;
}

}  // namespace bc::toolkit
