#pragma once
// What long work is doing: the processing sheet (stage, bar, times, cancel
// buttons, "Keep Working"), the banner the window shows while work runs, and
// the bar both use. All texts come from the presenters in ProgressTexts.h.

#include <QDialog>
#include <QProgressBar>
#include <QWidget>

#include <chrono>
#include <functional>

#include "BrindlecoveDirect/Export/ProgressTexts.h"
#include "BrindlecoveDirect/Toolkit/Binding.h"

class QLabel;
class QPushButton;

namespace bc::exporting {
class ExportDesk;
}  // namespace bc::exporting
namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview
namespace bc::sheets {
class SheetState;
}  // namespace bc::sheets
namespace bc::toolkit {
class ElidedLabel;
}  // namespace bc::toolkit
namespace bc::exporting {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The presenters' input, read from the preview session, the export desk and
// its queue.
ProcessingSnapshot processingSnapshot(const ExportDesk& desk, const preview::PreviewSession& session);
// Only what the export's status line reads (the running job, pending work,
// a batch being added): cheap enough for every progress report.
ProcessingSnapshot exportSnapshot(const ExportDesk& desk);

// Determinate with a fraction, indeterminate without one.
class ProcessingBar : public QProgressBar {
    Q_OBJECT
public:
    explicit ProcessingBar(QWidget* parent = nullptr);
    void setFraction(std::optional<double> fraction);
};

// The two cancel actions, shared by the sheet and the queue panel's menu.
void cancelCurrent(ExportDesk& desk, preview::PreviewSession& session);
void cancelAll(ExportDesk& desk);

class ProcessingSheet : public QDialog {
    Q_OBJECT

public:
    // `started`: the start of the current processing run, read at every
    // refresh (the window moves it when a new run begins while it is shown).
    ProcessingSheet(ExportDesk& desk, preview::PreviewSession& session, WallClock started, QWidget* parent = nullptr,
                    WallClock now = std::chrono::system_clock::now);
    // A run that started at a fixed moment.
    ProcessingSheet(ExportDesk& desk, preview::PreviewSession& session, std::chrono::system_clock::time_point started,
                    QWidget* parent = nullptr, WallClock now = std::chrono::system_clock::now);

    void refresh() { binder_.refresh(); }

    QLabel* titleLabel() const { return title_; }
    QLabel* stageLabel() const { return stage_; }
    QLabel* percentLabel() const { return percent_; }
    QLabel* elapsedLabel() const { return elapsed_; }
    QLabel* remainingLabel() const { return remaining_; }
    QLabel* queueLabel() const { return queueLine_; }
    QLabel* noteLabel() const { return note_; }
    ProcessingBar* bar() const { return bar_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* cancelAllButton() const { return cancelAll_; }
    QPushButton* keepWorkingButton() const { return keepWorking_; }

private:
    // The elapsed time and the time left: all that the clock moves.
    void showClock();
    ExportDesk& desk_;
    preview::PreviewSession& session_;
    WallClock started_;
    WallClock now_;
    toolkit::Binder binder_;
    QLabel* title_ = nullptr;
    QLabel* subject_ = nullptr;
    QLabel* stage_ = nullptr;
    QLabel* percent_ = nullptr;
    QLabel* elapsed_ = nullptr;
    QLabel* remaining_ = nullptr;
    QLabel* queueLine_ = nullptr;
    QLabel* note_ = nullptr;
    ProcessingBar* bar_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* cancelAll_ = nullptr;
    QPushButton* keepWorking_ = nullptr;
};

class ProcessingBanner : public QWidget {
    Q_OBJECT

public:
    ProcessingBanner(ExportDesk& desk, preview::PreviewSession& session, sheets::SheetState& sheets, QWidget* parent = nullptr);

    void refresh() { binder_.refresh(); }

    QLabel* titleLabel() const { return title_; }
    toolkit::ElidedLabel* detailLabel() const { return detail_; }
    ProcessingBar* bar() const { return bar_; }
    QPushButton* showProgressButton() const { return showProgress_; }

private:
    ExportDesk& desk_;
    preview::PreviewSession& session_;
    sheets::SheetState& sheets_;
    toolkit::Binder binder_;
    QLabel* title_ = nullptr;
    toolkit::ElidedLabel* detail_ = nullptr;
    ProcessingBar* bar_ = nullptr;
    QPushButton* showProgress_ = nullptr;
};

// The banner is shown while the selection is being prepared, exports are
// pending or a batch is being built.
bool showsProcessingBanner(const ExportDesk& desk, const preview::PreviewSession& session);

}  // namespace bc::exporting
