/*
 * Exercises Binder, which ties a widget to a reader and a writer of model state. A user's action
 * calls the writer, then the binder refreshes, so the widgets are set again from the readers and
 * the model has the last word: a refused request shows as the widget going back. Several widgets
 * are bound to one field here, so a change made through one must show in the others. Requests are
 * counted, as a refresh must never send one.
 */
#include "BrindlecoveDirect/Toolkit/Binding.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

namespace bc::toolkit {
namespace {

// A model that may refuse: it records every request and keeps its value
// unless it accepts.
struct RefusingModel {
    bool accept = false;
    bool flag = false;
    int choice = 0;
    // Counts refused requests as well as accepted ones, for both fields, so an unwanted write
    // shows even when it changes nothing.
    int requests = 0;
    void askFlag(bool wanted) {
        ++requests;
        if (accept) flag = wanted;
    }
    void askChoice(int wanted) {
        ++requests;
        if (accept) choice = wanted;
    }
};

TEST(Binder, RefusedChoicesSnapBackAndAcceptedOnesStay) {
    QWidget window;
    RefusingModel model;
    Binder binder;
    auto* check = new QCheckBox(QStringLiteral("Voice polish"), &window);
    auto* group = new QButtonGroup(&window);
    QRadioButton* radios[3];
    for (int i = 0; i < 3; ++i) {
        radios[i] = new QRadioButton(QString::number(i), &window);
        // The ids match the combo box's indexes, so one integer can drive both; without an id, Qt
        // would give the button a negative one.
        group->addButton(radios[i], i);
    }
    auto* box = new QComboBox(&window);
    box->addItems({QStringLiteral("Original"), QStringLiteral("Studio"), QStringLiteral("Enhance")});
    auto* action = new QAction(QStringLiteral("Voice Polish"), &window);
    binder.toggle(check, [&] { return model.flag; }, [&](bool on) { model.askFlag(on); });
    binder.choice(group, [&] { return model.choice; }, [&](int id) { model.askChoice(id); });
    binder.combo(box, [&] { return model.choice; }, [&](int index) { model.askChoice(index); });
    binder.checkAction(action, [&] { return model.flag; }, [&](bool on) { model.askFlag(on); });
    binder.refresh();
    window.show();

    // Refused: the user's click is undone at once, everywhere.
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_EQ(model.requests, 1);
    EXPECT_FALSE(check->isChecked());
    // The group is exclusive, so the click has already cleared button 0; the refusal has to check
    // it again.
    radios[2]->click();
    EXPECT_EQ(model.requests, 2);
    EXPECT_TRUE(radios[0]->isChecked());
    EXPECT_FALSE(radios[2]->isChecked());
    box->setCurrentIndex(2);  // programmatic: no request
    emit box->activated(2);   // what a user's pick sends
    EXPECT_EQ(model.requests, 3);
    EXPECT_EQ(box->currentIndex(), 0);
    action->trigger();
    EXPECT_EQ(model.requests, 4);
    EXPECT_FALSE(action->isChecked());

    // Accepted: every bound widget shows the new value.
    model.accept = true;
    radios[1]->click();
    EXPECT_EQ(model.choice, 1);
    EXPECT_TRUE(radios[1]->isChecked());
    EXPECT_EQ(box->currentIndex(), 1);
    QTest::mouseClick(check, Qt::LeftButton);
    EXPECT_TRUE(model.flag);
    EXPECT_TRUE(action->isChecked());
}

TEST(Binder, RefreshOnlyReadsTheModel) {
    QWidget window;
    RefusingModel model;
    model.accept = true;
    Binder binder;
    auto* check = new QCheckBox(&window);
    auto* slider = new QSlider(Qt::Horizontal, &window);
    slider->setRange(0, 100);
    auto* group = new QButtonGroup(&window);
    for (int i = 0; i < 3; ++i) group->addButton(new QRadioButton(&window), i);
    auto* box = new QComboBox(&window);
    box->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    auto* button = new QPushButton(&window);
    int enabledReads = 0;
    binder.toggle(check, [&] { return model.flag; }, [&](bool on) { model.askFlag(on); });
    binder.slider(slider, [&] { return model.choice; }, [&](int v) { model.askChoice(v); });
    binder.choice(group, [&] { return model.choice % 3; }, [&](int id) { model.askChoice(id); });
    binder.combo(box, [&] { return model.choice % 3; }, [&](int index) { model.askChoice(index); });
    binder.enabled(button, [&] {
        ++enabledReads;
        return model.flag;
    });
    // Every step changes each widget: 1, 2, 37, 0 read as 1, 2, 1, 0 modulo 3, with the flag on
    // for the odd ones. A widget that reported its own update as a user's choice would raise the
    // request count.
    for (int value : {1, 2, 37, 0}) {
        model.choice = value;
        model.flag = value % 2 == 1;
        binder.refresh();
        EXPECT_EQ(slider->value(), value);
        EXPECT_EQ(box->currentIndex(), value % 3);
        EXPECT_EQ(group->checkedId(), value % 3);
        EXPECT_EQ(check->isChecked(), model.flag);
        EXPECT_EQ(button->isEnabled(), model.flag);
    }
    EXPECT_EQ(model.requests, 0);
    // One read for each of the four refreshes, and none when the binding was made.
    EXPECT_EQ(enabledReads, 4);
    // A slider moved by the user reaches the model.
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_EQ(model.requests, 1);
    EXPECT_EQ(model.choice, 1);
}

TEST(Binder, AHandlerThatRefreshesItselfIsNotRunTwice) {
    QWidget window;
    Binder binder;
    int reads = 0;
    auto* button = new QPushButton(&window);
    // Registering runs nothing, so the two reads counted below both come from the click. Neither
    // refresh calls the button's handler, or it would call itself without end.
    binder.onRefresh([&] { ++reads; });
    binder.button(button, [&] { binder.refresh(); });
    button->click();
    // The handler's own refresh plus the one after it.
    EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace bc::toolkit
