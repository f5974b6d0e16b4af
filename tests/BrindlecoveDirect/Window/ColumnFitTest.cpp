// The inspector and the recording detail under the application's own style
// and font: every row they show lies inside what their scroll areas show, in
// each state that changes the rows, and at the narrowest the window allows.
#include <QApplication>
#include <QFont>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>

#include "BrindlecoveDirect/Window/DetailView.h"
#include "BrindlecoveDirect/Preview/InspectorView.h"
#include "BrindlecoveDirect/support/ViewsFixture.h"

namespace bc::testing {
namespace {

// The application's look for the length of one test.
class AppLook {
public:
    AppLook() : font_(QApplication::font()), style_(QApplication::style()->name()) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10));
    }
    ~AppLook() {
        QApplication::setFont(font_);
        QApplication::setStyle(QStyleFactory::create(style_));
    }

private:
    QFont font_;
    QString style_;
};

// Names of the visible widgets under `scroll`'s content whose right edge
// passes the visible width of its viewport.
std::vector<std::string> clippedRows(QScrollArea& scroll) {
    std::vector<std::string> clipped;
    QWidget* viewport = scroll.viewport();
    for (QWidget* widget : scroll.widget()->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(scroll.widget()) || widget->width() == 0) continue;
        const int right = widget->mapTo(viewport, QPoint(widget->width() - 1, 0)).x();
        if (right >= viewport->width()) {
            clipped.push_back(std::string(widget->metaObject()->className()) + " '" +
                              widget->property("text").toString().toStdString() + "' ends at " +
                              std::to_string(right) + " of " + std::to_string(viewport->width()));
        }
    }
    return clipped;
}

void layOut() {
    for (int i = 0; i < 4; ++i) QApplication::processEvents();
}

class ColumnFitTest : public ViewsFixture {};

TEST_F(ColumnFitTest, EveryInspectorRowFitsBesideTheScrollBar) {
    AppLook look;
    const auto url = file("Interview.wav");
    describe(url);
    openReady(url);
    preview::InspectorView inspector(model->preview());
    inspector.resize(inspector.width(), 400);  // short enough to need the scroll bar
    inspector.show();

    struct Case {
        const char* name;
        std::function<void()> apply;
    };
    const Case cases[] = {
        {"studio, polish off", [&] { model->preview().setPolishEnabled(false); }},
        {"polish on", [&] { model->preview().setPolishEnabled(true); }},
        {"fast below 100%",
         [&] {
             model->preview().chooseModel(SpeechModel::fast);
             runUntilIdle();
             player->setAmount(0.5f);
         }},
        {"enhance downloading",
         [&] {
             downloads->setPhase(models::DownloadState::Phase::Kind::downloading);
             downloads->received_ = 292'271'700;
             emit downloads->changed(models::DownloadState::Field::phase);
         }},
    };
    for (const Case& c : cases) {
        c.apply();
        pump();
        inspector.refresh();
        layOut();
        ASSERT_TRUE(inspector.verticalScrollBar()->isVisible()) << c.name;
        EXPECT_GE(inspector.width(), preview::InspectorView::kFormWidth) << c.name;
        EXPECT_LE(inspector.widget()->width(), inspector.viewport()->width()) << c.name;
        for (const std::string& row : clippedRows(inspector)) ADD_FAILURE() << c.name << ": " << row;
    }
}

TEST_F(ColumnFitTest, TheDetailNeverScrollsSidewaysAtItsNarrowest) {
    AppLook look;
    const auto url = file("A recording with a rather long name of many words.wav");
    describe(url, 2);
    openReady(url);
    window::DetailView detail(model->preview(), model->desk(), {});
    detail.show();
    layOut();
    auto* scroll = detail.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // As narrow as its layout allows: the listen row stacks, nothing passes the edge.
    detail.resize(detail.minimumSizeHint().width(), 500);
    layOut();
    EXPECT_LT(detail.width(), 640) << "the minimum must allow the stacked listen row";
    for (const std::string& row : clippedRows(*scroll)) ADD_FAILURE() << "narrowest: " << row;
    detail.resize(1000, 500);
    layOut();
    for (const std::string& row : clippedRows(*scroll)) ADD_FAILURE() << "wide: " << row;
}

}  // namespace
}  // namespace bc::testing
