// How the recording detail shows two states at a glance, drawn offscreen:
// the loop button on against off, and a Listen segment of a model this
// build lacks against one that is only waiting for the cleaning.
#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QImage>
#include <QToolButton>

#include "BrindlecoveDirect/Window/DetailView.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"

namespace bc::testing {
namespace {

// Mean grey of a widget as drawn, 0 to 255.
double meanGrey(QWidget* widget) {
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    double sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) sum += qGray(image.pixel(x, y));
    return sum / (image.width() * image.height());
}

class DetailLooksTest : public ViewsFixture {
protected:
    void SetUp() override {
        fakes.studioInBuild = false;
        ViewsFixture::SetUp();
    }
};

TEST_F(DetailLooksTest, LoopOnStandsOutAndAMissingModelLooksMissingWhileCleaningToo) {
    const auto url = file("Interview.wav");
    describe(url);
    window::DetailView detail(model->preview(), model->desk(), &window);
    window.show();
    detail.resize(700, 600);
    detail.show();
    auto gate = fakes.gates.hold("prepare:" + url.string());
    model->preview().open({url});
    pump();
    QAbstractButton* studio = detail.listenGroup()->button(1);
    QAbstractButton* fast = detail.listenGroup()->button(3);
    ASSERT_TRUE(studio && fast);
    // While the cleaning runs every segment is off, yet the missing one
    // looks unlike the one that will come on.
    ASSERT_TRUE(model->preview().isPreparing());
    EXPECT_FALSE(fast->isEnabled());
    EXPECT_TRUE(studio->font().italic());
    EXPECT_FALSE(fast->font().italic());
    EXPECT_NE(studio->palette().color(QPalette::Disabled, QPalette::ButtonText),
              fast->palette().color(QPalette::Disabled, QPalette::ButtonText));
    gate->open();
    runUntilIdle();
    pump();
    ASSERT_TRUE(player->ready());
    EXPECT_TRUE(fast->isEnabled());
    EXPECT_FALSE(studio->isEnabled());
    EXPECT_TRUE(studio->font().italic()) << "the same look once ready";

    // The loop button on is plainly different from off.
    QToolButton* loop = detail.loopButton();
    const double off = meanGrey(loop);
    loop->click();
    pump();
    ASSERT_TRUE(player->loop_);
    EXPECT_TRUE(loop->isChecked());
    const double on = meanGrey(loop);
    EXPECT_GT(std::abs(on - off), 40) << "off " << off << ", on " << on;
    loop->click();
    pump();
    EXPECT_FALSE(player->loop_);
    EXPECT_NEAR(meanGrey(loop), off, 1);
}

}  // namespace
}  // namespace bc::testing
