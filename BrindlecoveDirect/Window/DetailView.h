#pragma once
// The main column's content: the empty state while nothing is prepared, and
// the prepared recording's detail (facts, picture, waveform, Listen row,
// transport, scrub bar, notices, the export result). It follows the preview
// session, its player and the export desk's result for the recording.

#include "BrindlecoveDirect/Toolkit/Binding.h"

#include <QStackedWidget>

#include <filesystem>
#include <functional>
#include <memory>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace bc::exporting {
class ExportDesk;
}  // namespace bc::exporting
namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview
namespace bc::toolkit {
class ElidedLabel;
}  // namespace bc::toolkit
namespace bc::preview {
class PictureView;
class PlaybackScrubBar;
class PlaybackWaveform;
struct TimelineBinding;
}  // namespace bc::preview

namespace bc::window {

class DetailView : public QStackedWidget {
    Q_OBJECT

public:
    DetailView(preview::PreviewSession& session, const exporting::ExportDesk& desk, QWidget* parent = nullptr);

    // Re-reads what it shows (on their changes) and the preview's position
    // (ticks).
    void refresh();
    void refreshPosition();

    // For tests and the window's key handling.
    QWidget* emptyPage() const { return empty_; }
    QWidget* detailPage() const { return detail_; }
    QLabel* emptyTitle() const { return emptyTitle_; }
    QPushButton* exampleButton() const { return example_; }
    toolkit::ElidedLabel* fileName() const { return fileName_; }
    QLabel* facts() const { return facts_; }
    QLabel* mediaNote() const { return mediaNote_; }
    preview::PictureView* picture() const { return picture_; }
    preview::PlaybackWaveform* waveform() const { return waveform_; }
    preview::PlaybackScrubBar* scrubBar() const { return scrubBar_; }
    QButtonGroup* listenGroup() const { return listen_; }
    QCheckBox* polishSwitch() const { return polish_; }
    QToolButton* playButton() const { return play_; }
    // The height the page needs to show everything down to the scrub bar
    // (and the failure notice or export result under it, when shown).
    int playerBottom() const;
    // Where the Listen row begins in the same coordinates: the player's rows
    // run from here to playerBottom().
    int playerTop() const;
    // Scrolls the least that brings the player's rows into view, when the
    // column is too short for all of its rows.
    void showPlayer();
    // How many pixels the page lacks to show every row down to
    // playerBottom() without scrolling.
    int playerShortfall() const;
    QSize minimumSizeHint() const override;
    QToolButton* loopButton() const { return loop_; }
    QLabel* failureText() const { return detailFailure_; }
    QLabel* emptyFailureText() const { return emptyFailure_; }
    QWidget* exportBanner() const { return exportBanner_; }
    QLabel* previewCaption() const { return caption_; }

signals:
    void rowsChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildEmpty();
    // The detail page: one builder per section, top to bottom, each adding
    // its rows to `column` and binding them.
    QWidget* buildDetail();
    void buildHeader(QVBoxLayout* column);
    void buildMediaSlot(QVBoxLayout* column);
    void buildPreview(QVBoxLayout* column, const preview::TimelineBinding& timeline);
    void buildListenRow(QVBoxLayout* column);
    void buildSelector();
    void buildTransport();
    void bindListenRow();
    void buildNotices(QVBoxLayout* column, const preview::TimelineBinding& timeline);
    void buildExportBanner(QVBoxLayout* column);
    void layoutListenRow();
    // Shares the column's height among the rows so the picture, the
    // waveform and the transport stay in view (DetailFit).
    void fitRows();

    preview::PreviewSession& session_;
    const exporting::ExportDesk& desk_;
    toolkit::Binder binder_;
    std::shared_ptr<void> shownPrepared_;

    QWidget* empty_ = nullptr;
    QLabel* emptyTitle_ = nullptr;
    QPushButton* example_ = nullptr;
    QWidget* emptyNotice_ = nullptr;
    QLabel* emptyFailure_ = nullptr;

    QWidget* detail_ = nullptr;
    toolkit::ElidedLabel* fileName_ = nullptr;
    QLabel* facts_ = nullptr;
    QLabel* mediaNote_ = nullptr;
    preview::PictureView* picture_ = nullptr;
    QLabel* duration_ = nullptr;
    preview::PlaybackWaveform* waveform_ = nullptr;
    QLabel* caption_ = nullptr;
    QWidget* listenRow_ = nullptr;
    QWidget* selector_ = nullptr;
    QWidget* controls_ = nullptr;
    QButtonGroup* listen_ = nullptr;
    QCheckBox* polish_ = nullptr;
    QToolButton* play_ = nullptr;
    QToolButton* loop_ = nullptr;
    preview::PlaybackScrubBar* scrubBar_ = nullptr;
    QWidget* detailNotice_ = nullptr;
    QLabel* detailFailure_ = nullptr;
    QWidget* exportBanner_ = nullptr;
    bool narrow_ = false;
    bool fitting_ = false;
    QScrollArea* scroll_ = nullptr;

    int scrollBarWidth() const;
    int listenRowWidth(bool narrow) const;
    void fitMinimumWidth();
};

// A framed notice with the warning symbol and selectable plain text.
QWidget* makeFailureNotice(QWidget* parent, QLabel** text);

}  // namespace bc::window
