#pragma once
// The status line under the recording: its icon (ready, failed, working,
// progress), the preview session's status sentence, "Clean Recording" when
// a prepared recording has no preview yet, and "Cancel" while preview work
// runs. It follows the session, the player and the export queue: what it
// shows of them is statusShown's.

#include <QWidget>

#include "BrindlecoveDirect/Toolkit/Binding.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace bc::exporting {
class ExportDesk;
}  // namespace bc::exporting
namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview
namespace bc::toolkit {
class ElidedLabel;
}  // namespace bc::toolkit
namespace bc::window {

class StatusBar : public QWidget {
    Q_OBJECT

public:
    StatusBar(preview::PreviewSession& session, const exporting::ExportDesk& desk, QWidget* parent = nullptr);

    void refresh() { binder_.refresh(); }

    toolkit::ElidedLabel* text() const { return status_; }
    QPushButton* cleanButton() const { return clean_; }
    QPushButton* cancelButton() const { return cancel_; }
    QLabel* check() const { return check_; }
    QLabel* failed() const { return failed_; }
    QProgressBar* bar() const { return bar_; }
    QProgressBar* spinner() const { return spinner_; }

private:
    preview::PreviewSession& session_;
    const exporting::ExportDesk& desk_;
    toolkit::Binder binder_;
    toolkit::ElidedLabel* status_ = nullptr;
    QLabel* check_ = nullptr;
    QLabel* failed_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QProgressBar* spinner_ = nullptr;
    QPushButton* clean_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace bc::window
