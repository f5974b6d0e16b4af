/*
 * Ties widgets to the model in both directions. Each binding stores a reader that copies model
 * state into its widget, and those the user can operate also connect a signal that runs the model
 * call through userAction, after which refresh runs every reader, not just the one touched.
 * Readers hold plain widget pointers and are never removed, so a bound widget must live as long as
 * refresh can still be called.
 */
#include "BrindlecoveDirect/Toolkit/Binding.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAction>
#include <QButtonGroup>
#include <QComboBox>
#include <QSignalBlocker>
#include <QWidget>

#include <utility>

namespace bc::toolkit {

void Binder::refresh() {
    // A refresh asked for by a reader only sets the flag, and the running call then makes another
    // full pass. A reader that asks on every pass would keep that loop going for ever.
    if (depth_ > 0) {
        again_ = true;
        return;
    }
    ++depth_;
    do {
        // Cleared before the pass, so a request made during it survives until the loop test.
        again_ = false;
        // Counts passes, not calls: one call with one nested request adds two.
        ++refreshes_;
        // Readers must not add bindings or destroy this Binder, since either would invalidate the
        // vector being walked.
        for (const auto& reader : readers_) reader();
    } while (again_);
    --depth_;
}

std::uint64_t Binder::refreshes_ = 0;

void Binder::onRefresh(std::function<void()> reader) { readers_.push_back(std::move(reader)); }

void Binder::userAction(const std::function<void()>& act) {
    // The action may destroy this Binder, for instance by closing its window. The local copy keeps
    // the flag readable afterwards, and no member is touched once it is false.
    const std::shared_ptr<bool> alive = alive_;
    act();
    if (*alive) refresh();
}

void Binder::enabled(QWidget* widget, std::function<bool()> read) {
    onRefresh([widget, read = std::move(read)] { widget->setEnabled(read()); });
}

void Binder::visible(QWidget* widget, std::function<bool()> read) {
    onRefresh([widget, read = std::move(read)] {
        const bool shown = read();
        // isHidden gives the widget's own state; isVisible would also be false under a parent that
        // isn't shown. setVisible runs only when the state differs.
        if (widget->isHidden() == shown) widget->setVisible(shown);
    });
}

void Binder::enabled(QAction* action, std::function<bool()> read) {
    onRefresh([action, read = std::move(read)] { action->setEnabled(read()); });
}

void Binder::button(QAbstractButton* button, std::function<void()> act) {
    // With the button as context, the connection ends when the button goes. The captured flag
    // covers the other order, where the Binder goes first and `this` must not be used.
    QObject::connect(button, &QAbstractButton::clicked, button,
                     [this, alive = alive_, act = std::move(act)] {
                         if (*alive) userAction(act);
                     });
}

void Binder::toggle(QAbstractButton* button, std::function<bool()> read, std::function<void(bool)> act) {
    button->setCheckable(true);
    onRefresh([button, read = std::move(read)] {
        const QSignalBlocker blocker(button);
        button->setChecked(read());
    });
    QObject::connect(button, &QAbstractButton::clicked, button,
                     [this, alive = alive_, act = std::move(act)](bool checked) {
                         // Qt has already flipped the button here, so `checked` is the state asked
                         // for; the refresh flips it back if the model refuses.
                         if (*alive) userAction([&] { act(checked); });
                     });
}

void Binder::action(QAction* action, std::function<void()> act) {
    QObject::connect(action, &QAction::triggered, action, [this, alive = alive_, act = std::move(act)] {
        if (*alive) userAction(act);
    });
}

void Binder::checkAction(QAction* action, std::function<bool()> read, std::function<void(bool)> act) {
    action->setCheckable(true);
    onRefresh([action, read = std::move(read)] {
        const QSignalBlocker blocker(action);
        action->setChecked(read());
    });
    QObject::connect(action, &QAction::triggered, action,
                     [this, alive = alive_, act = std::move(act)](bool checked) {
                         if (*alive) userAction([&] { act(checked); });
                     });
}

void Binder::choice(QButtonGroup* group, std::function<int()> read, std::function<void(int)> act) {
    onRefresh([group, read = std::move(read)] {
        const int id = read();
        // An id that no button has gives null, which leads to the clearing step below.
        QAbstractButton* wanted = group->button(id);
        const QSignalBlocker blocker(group);
        for (QAbstractButton* button : group->buttons()) {
            const QSignalBlocker buttonBlocker(button);
            // The exclusive group unchecks the previous button itself.
            if (button == wanted) button->setChecked(true);
        }
        if (wanted == nullptr && group->checkedButton() != nullptr) {
            // No choice shown: exclusivity has to be lifted to clear it.
            group->setExclusive(false);
            for (QAbstractButton* button : group->buttons()) {
                const QSignalBlocker buttonBlocker(button);
                button->setChecked(false);
            }
            // Restored at once, or later clicks could leave several buttons checked.
            group->setExclusive(true);
        }
    });
    QObject::connect(group, &QButtonGroup::idClicked, group, [this, alive = alive_, act = std::move(act)](int id) {
        if (*alive) userAction([&] { act(id); });
    });
}

void Binder::combo(QComboBox* box, std::function<int()> readIndex, std::function<void(int)> act) {
    onRefresh([box, read = std::move(readIndex)] {
        const QSignalBlocker blocker(box);
        // An index of -1 leaves the box with no current row.
        box->setCurrentIndex(read());
    });
    // Picking the row already shown also emits activated, so `act` must accept the same index
    // again.
    QObject::connect(box, &QComboBox::activated, box, [this, alive = alive_, act = std::move(act)](int index) {
        if (*alive) userAction([&] { act(index); });
    });
}

void Binder::slider(QAbstractSlider* slider, std::function<int()> read, std::function<void(int)> act) {
    onRefresh([slider, read = std::move(read)] {
        const QSignalBlocker blocker(slider);
        // setValue clamps to the slider's range, so that has to be set before the refresh: 120 on
        // a 0 to 100 slider shows as 100.
        slider->setValue(read());
    });
    // valueChanged outside refresh comes from the user (mouse, keys, wheel).
    QObject::connect(slider, &QAbstractSlider::valueChanged, slider,
                     [this, alive = alive_, act = std::move(act)](int value) {
                         if (*alive) userAction([&] { act(value); });
                     });
}

}  // namespace bc::toolkit
