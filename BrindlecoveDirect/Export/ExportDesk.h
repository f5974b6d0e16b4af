#pragma once
// The export desk: how the selected recording or the whole session is
// exported (output, audio format, Opus quality, the batch's choices), the
// requests it hands the export queue, retries, the queue panel's state, the
// result shown for the selected recording and the review prompt's policy.
//
// The model and voice polish an export uses are the preview's: the desk
// reads them from the preview session, and a choice made in an export sheet
// goes to the session, so what is exported is what was heard.
//
// Main thread only; observable through changed(Fields) like the session.

#include <QObject>
#include <QUuid>

class QTimer;

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrindlecoveDirect/Export/ExportNames.h"
#include "BrindlecoveDirect/Toolkit/FieldSet.h"
#include "Processing/Export/AudioExportFormat.h"
#include "Processing/ExportQueue/ReviewPromptPolicy.h"
#include "Processing/Media/MediaTypes.h"
#include "Processing/ExportQueue/ExportRequest.h"
#include "Processing/Media/SpeechModel.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/TaskHandle.h"

namespace bc {
class ExportJob;
class ExportQueue;
class Preferences;
}  // namespace bc
namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview
namespace bc::sheets {
class SheetState;
}  // namespace bc::sheets

namespace bc::exporting {

// What the save panel is asked for one export.
struct ExportPanelRequest {
    std::string proposedName;
    // The format's extension, without the dot: the panel keeps it on the
    // name and says it.
    std::string extension;
    // A copy of the video (the extension is its container's), else audio.
    bool video = false;
    // Where the panel starts: a folder that can be written.
    std::filesystem::path folder;
    // The desk's one check of a destination (ExportDesk::refusal): ends the
    // chosen name in the format's extension and says what refuses it; a
    // name typed with another format's extension is refused once, naming
    // the one it would write. The panel runs it before it closes.
    std::function<std::optional<DestinationRefusal>(std::filesystem::path& chosen)> check;
};

// What the desk needs of the media service and the desktop: a recording's
// description (blocking, for the batch), the save and folder panels (awaited
// on the main thread), the file manager's reveal and whether a folder takes
// new files.
struct ExportDeskServices {
    std::function<MediaDescription(const std::filesystem::path&, const CancellationCheck&)> describe;
    // The chosen destination or none. The panel refuses an existing name and
    // a folder that cannot be written before it closes.
    std::function<Task<std::optional<std::filesystem::path>>(ExportPanelRequest request)> exportPanel;
    // The folder the panel starts in; the chosen folder or none.
    std::function<Task<std::optional<std::filesystem::path>>(std::filesystem::path folder)> folderPanel;
    // Shows the files selected in the file manager; `unanswered` runs (on
    // the main thread) when neither a file manager nor a folder opener did.
    std::function<void(const std::vector<std::filesystem::path>&, std::function<void()> unanswered)> reveal;
    // None: the folder exists and this user may write in it.
    FolderWritable writable;
};

// What a failed export offers: a retry, or, when its destination is the
// cause (a retry would meet it again), another location, with the sentence
// that names the cause.
struct ExportRemedy {
    DestinationProblem problem = DestinationProblem::none;
    std::string sentence;
    bool choosesLocation() const { return problem != DestinationProblem::none; }
};

class ExportDesk : public QObject {
    Q_OBJECT

public:
    enum class Field { exportVideo, audioFormat, opusQuality, batchKeepVideo, batchSkipExisting,
                       batchFormat, isAddingBatch, batchPreparation, lastExport, showQueue,
                       lastDrain, reviewRequestPending, reviewPolicy };
    using Fields = toolkit::FieldSet<Field>;

    using Path = std::filesystem::path;
    using Date = std::chrono::system_clock::time_point;

    // Reads the stored audio format, Opus quality and review policy.
    // `appVersion` is the short version the review policy records.
    ExportDesk(MainExecutor& executor, ExportDeskServices services, Preferences& preferences, Clock& clock,
               ExportQueue& queue, preview::PreviewSession& session, sheets::SheetState& sheets, std::string appVersion,
               QObject* parent = nullptr);
    ~ExportDesk() override;

    ExportQueue& queue() const { return queue_; }

    // Observed fields.
    bool exportVideo() const { return exportVideo_; }
    const std::string& audioFormat() const { return audioFormat_; }
    OpusQuality opusQuality() const { return opusQuality_; }
    bool batchKeepVideo() const { return batchKeepVideo_; }
    bool batchSkipExisting() const { return batchSkipExisting_; }
    const std::string& batchFormat() const { return batchFormat_; }
    bool isAddingBatch() const { return isAddingBatch_; }
    const std::optional<TaskHandle<void>>& batchPreparation() const { return batchPreparation_; }
    // The export of the selected recording that finished last, while it is
    // the one shown.
    const std::optional<Path>& lastExport() const { return lastExport_; }
    bool showQueue() const { return showQueue_; }
    Date lastDrain() const { return lastDrain_; }
    bool reviewRequestPending() const { return reviewRequestPending_; }
    const ReviewPromptPolicy& reviewPolicy() const { return reviewPolicy_; }

    // Settable fields (bound by the views). setOpusQuality stores the value
    // on every write.
    void setExportVideo(bool video);
    void setAudioFormat(std::string format);
    void setOpusQuality(OpusQuality quality);
    void setBatchKeepVideo(bool keep);
    void setBatchSkipExisting(bool skip);
    void setBatchFormat(std::string format);
    void setShowQueue(bool show);
    // An export sheet's model and voice polish: the preview's own.
    void chooseModel(SpeechModel model);
    void setPolishEnabled(bool enabled);

    void showExportSheet();
    // The export sheet's "Choose Destination…": save panel, then one job.
    TaskHandle<void> exportRecording();
    void showBatchSheet();
    std::vector<Path> batchCandidates() const;
    // Their number, without the list: the batch sheet counts them on every
    // change of the session's files (a hand-over's every slice), so with
    // nothing to leave out it is O(1).
    std::size_t batchCandidateCount() const;
    // Folder panel, then the batch-building task.
    TaskHandle<void> exportBatch();
    // "Cancel Remaining Exports": the batch builder first, then every
    // queued job; the running job goes on.
    void cancelRemainingExports();
    void retryExport(ExportJob& job);
    // Every reveal ("Show in File Manager", a row's "Reveal", the reveal
    // after a drain) is this one: services.reveal asks the file manager to
    // show the files, else opens their folder with the desktop's opener
    // (WorkspaceServices); when neither answered, the status line says where
    // the export is.
    void reveal(const std::vector<Path>& files) const;
    void retryFailedExports();
    // For a failed job: whether its destination stops it, as looked at when
    // the job failed (a query: it touches no file system, so a hung mount
    // never stalls a row's refresh).
    ExportRemedy remedy(const ExportJob& job) const;
    // Looks at the failed job's destination again now (the row's button was
    // pressed) and keeps that answer for remedy().
    ExportRemedy recheckRemedy(const ExportJob& job);
    // "Choose Another Location…" (the failed row's button in the queue
    // panel), all of it here: the job's own format and its name, free, in a
    // folder that takes files; the save panel (services.exportPanel), which
    // refuses through refusal() before it closes; the same check once more,
    // as the disk may have changed; then ExportQueue::retry runs the job
    // again, written there.
    TaskHandle<void> chooseAnotherLocation(std::shared_ptr<ExportJob> job);
    // A failed or canceled row's button: the destination looked at again
    // (recheckRemedy); one that stops the export gets chooseAnotherLocation,
    // as a retry could not mend it, any other a retry.
    void remedyExport(const std::shared_ptr<ExportJob>& job);
    void markReviewPrompted();

    // The queue drained: the selected recording's result, the review record
    // and the reveal of what was exported in this run.
    void queueDrained();
    // On quit: the batch builder stops.
    void cancelBatch();

signals:
    void changed(bc::exporting::ExportDesk::Fields fields);
    // Exports are about to join the queue: the engines are needed again.
    void queueing();
    // The one clock of the time-left and elapsed figures, once a second: the
    // queue has just taken its estimate afresh (timeLeftChanged follows
    // when it moved).
    void secondPassed();

private:
    struct BatchInputs;

    template <class T, class U>
    void assign(T& member, U&& value, Field field);
    // A model this build never had cannot export: says so before any panel
    // asks where to save.
    bool refusedExport();
    void recordReviewExports(std::int64_t completed, std::int64_t failed);
    void saveReviewPolicy();
    Task<void> runExportRecording();
    Task<void> runChooseAnotherLocation(std::shared_ptr<ExportJob> job);
    // The first writable of the last export's folder and `beside`, else
    // the user's Music or home folder.
    Path startFolder(const std::optional<Path>& beside) const;
    // The one check of a single export's destination, with its one
    // wording: `chosen` gets the format's extension; none when nothing
    // stops it.
    std::optional<DestinationRefusal> refusal(Path& chosen, const std::string& ext) const;
    // The save panel for `request`, checked by refusal().
    ExportPanelRequest panelRequest(std::string proposedName, std::string ext, bool video, Path folder) const;
    // The panel's answer checked again, or none (and the status line says
    // the refusal) when it cannot be written.
    std::optional<Path> checkedDestination(std::optional<Path> chosen, const std::string& ext);
    Task<void> runExportBatch();
    Task<void> buildBatch(BatchInputs inputs);

    MainExecutor& executor_;
    ExportDeskServices services_;
    Preferences& preferences_;
    Clock& clock_;
    QTimer* second_ = nullptr;
    ExportQueue& queue_;
    preview::PreviewSession& session_;
    sheets::SheetState& sheets_;
    std::string appVersion_;

    bool exportVideo_ = true;
    std::string audioFormat_ = "wav";
    OpusQuality opusQuality_ = OpusQuality::standard;
    bool batchKeepVideo_ = true;
    bool batchSkipExisting_ = true;
    std::string batchFormat_ = "wav";
    bool isAddingBatch_ = false;
    std::optional<TaskHandle<void>> batchPreparation_;
    std::optional<Path> lastExport_;
    // Where the last export went this run: the save and folder panels start there.
    std::optional<Path> lastExportFolder_;
    bool showQueue_ = true;
    Date lastDrain_;
    bool reviewRequestPending_ = false;
    ReviewPromptPolicy reviewPolicy_;
    // The remedy of each failed job, looked at when it failed.
    std::map<QUuid, ExportRemedy> remedies_;
};

}  // namespace bc::exporting
