#pragma once
// The Enhance offer sheet and the compact status block that the inspector
// and Settings embed. Both follow the Enhance download's state; a download
// they start goes through the preview session, which says so on the status
// line.

#include "BrindlecoveDirect/Models/EnhancePresenter.h"

#include <QDialog>
#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace bc::models {
class DownloadState;
}  // namespace bc::models
namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview
namespace bc::toolkit {
class ElidedLabel;
}  // namespace bc::toolkit
namespace bc::preview {

// What the views read of the download, now (the clock for the countdown).
models::DownloadSnapshot snapshotOf(const models::DownloadState& downloads);

class EnhanceStatusView : public QWidget {
    Q_OBJECT

public:
    explicit EnhanceStatusView(PreviewSession& session, QWidget* parent = nullptr);

    void refresh();
    const models::EnhanceStatus& shown() const { return shown_; }
    QPushButton* button() const { return button_; }
    QProgressBar* bar() const { return bar_; }
    QLabel* line() const;

private:
    void act();

    PreviewSession& session_;
    QLabel* symbol_;
    QLabel* text_;
    QProgressBar* bar_;
    QPushButton* button_;
    QTimer* tick_;
    models::EnhanceStatus shown_;
};

class EnhanceOfferView : public QDialog {
    Q_OBJECT

public:
    EnhanceOfferView(PreviewSession& session, std::int64_t downloadBytes, QWidget* parent);

    QPushButton* notNowButton() const { return notNow_; }
    QPushButton* downloadButton() const { return download_; }

private:
    QPushButton* notNow_;
    QPushButton* download_;
    QLabel* sizeLine_ = nullptr;
};

}  // namespace bc::preview
