#pragma once
// The preview session: the recordings of this session, the one selected,
// and its way from opening through cleaning and voice polish to a preview
// the user listens to and compares with the original. It owns the status
// line, which the export desk and housekeeping also write to.
//
// Main thread only: it lives on a MainExecutor. Long work runs in spawned
// tasks (PreviewWork) whose blocking steps go to the worker pool; each piece
// of preview work takes a new generation, and results of older work are
// dropped.
//
// Observable: changed(Fields) names the fields a write changed (`prepared`
// and `recents` on every write). Operations never throw; failures reach the
// status line and `failure`.

#include <QObject>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "BrindlecoveDirect/Preview/Listening.h"
#include "BrindlecoveDirect/Preview/PreviewServices.h"
#include "BrindlecoveDirect/Preview/PreviewWork.h"
#include "BrindlecoveDirect/Preview/PreviewWorkHost.h"
#include "BrindlecoveDirect/Preview/RecentMedia.h"
#include "BrindlecoveDirect/Preview/StatusLine.h"
#include "BrindlecoveDirect/Toolkit/FieldSet.h"
#include "Processing/Media/MediaTypes.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Polish/PolishPlan.h"
#include "Processing/Polish/PolishSettings.h"
#include "Processing/Store/ProcessingProgress.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/TaskHandle.h"

namespace bc {
class Preferences;
}  // namespace bc
namespace bc::sheets {
class SheetState;
}  // namespace bc::sheets

namespace bc::preview {

// Its work runs through PreviewWorkHost, which only the session itself hands
// out.
class PreviewSession : public QObject, private PreviewWorkHost {
    Q_OBJECT

public:
    enum class Field { files, selected, prepared, recents, status, failure, progress, stage,
                       isPreparing, isCancelingPreview, activeModel, wantsEnhance, polishSettings,
                       polishReports, hasAuditioned, generation, work, canTryExample,
                       showInspector };
    using Fields = toolkit::FieldSet<Field>;

    using Path = std::filesystem::path;

    // Reads what the session keeps in the preferences (the default model,
    // polish settings, recents) and picks the model it starts with.
    PreviewSession(MainExecutor& executor, PreviewServices services, Preferences& preferences, Clock& clock,
                   playback::PreviewPlayback& playback, models::ModelCatalog& models, sheets::SheetState& sheets, const ExportQueue& queue,
                   QObject* parent = nullptr);
    ~PreviewSession() override;

    // Start-up step (WorkspaceModel runs it): the first time the user hears
    // a cleaned preview is stored.
    void watchAudition();

    // The player the session loads; the models it chooses among.
    playback::PreviewPlayback& playback() const { return playback_; }
    models::ModelCatalog& models() const { return models_; }

    // Observed fields.
    const std::vector<Path>& files() const { return files_; }
    const std::optional<Path>& selected() const { return selected_; }
    const std::shared_ptr<PreparedMedia>& prepared() const { return prepared_; }
    const std::vector<RecentMedia>& recents() const { return recents_; }
    const std::string& status() const { return statusLine_.text(); }
    const std::optional<std::string>& failure() const { return statusLine_.failure(); }
    double progress() const { return progress_; }
    ProcessingProgress::Stage stage() const { return stage_; }
    bool isPreparing() const override { return isPreparing_; }
    bool isCancelingPreview() const { return isCancelingPreview_; }
    SpeechModel activeModel() const override { return activeModel_; }
    bool wantsEnhance() const { return wantsEnhance_; }
    const PolishSettings& polishSettings() const override { return polishSettings_; }
    const std::map<SpeechModel::Value, PolishReport>& polishReports() const override { return polishReports_; }
    bool hasAuditioned() const { return hasAuditioned_; }
    const QUuid& generation() const override { return generation_; }
    const std::optional<TaskHandle<void>>& work() const override { return work_; }
    // The program holds the example recording.
    bool canTryExample() const { return canTryExample_; }
    bool showInspector() const { return showInspector_; }

    // The status line and the failure beside it: every part of the
    // workspace asks it (its rule says what may replace what).
    StatusLine& statusLine() override { return statusLine_; }
    void setWantsEnhance(bool wants);
    void setShowInspector(bool show);
    // The model choice alone: what the next recording is cleaned with; no
    // work starts.
    void setActiveModel(SpeechModel model) override;

    // Opening and selecting.
    void showOpenPanel();
    // Adds the recordings not in the session yet, in their normal spelling
    // (bc::fs::normalPath: "a/../a/x.wav" is "a/x.wav"), and selects the
    // first one given. Every way in (command line, a second launch, a drop,
    // the open panel, Open Recent, the example) comes through here.
    //
    // A long list goes into `files` a slice per turn of the executor, so
    // that the window answers meanwhile (a second launch may hand over
    // 100,000 paths): in order, after what is still entering from earlier
    // calls; the selection is made at once, the first run in this call.
    void open(std::vector<Path> urls);
    // As open, but the selection stays (a sheet open over it works on it).
    void add(std::vector<Path> urls);
    // Counts the changes of `files` other than additions at its end (the
    // removals): a view that listed one edition need only add what follows.
    std::uint64_t filesEdition() const { return filesEdition_; }
    // Paths handed in that are not yet looked at.
    std::size_t entering() const { return entering_.size(); }
    // One turn adds runs of `run` paths, each announced, until `budget` is
    // spent (at least one run).
    void setEnteringSlice(std::size_t run, std::chrono::microseconds budget);
    void openExample();
    void select(const Path& url, std::optional<std::int32_t> trackID = std::nullopt);
    void removeFromSession(const Path& url);
    // Open Recent: the file at the entry's stored path (or where it was
    // renamed to when nothing is there), then open().
    void reopenRecent(const RecentMedia& entry);
    void clearRecents();

    // Cleaning, listening, polish.
    void chooseModel(SpeechModel model);
    void startEnhanceDownload();
    Listening listening() const;
    void listen(Listening what);
    void toggleComparison();
    void seek(double seconds);
    void cancelPreview();
    void setPolishEnabled(bool enabled);
    void setPolish(std::optional<PolishSettings::Strength> strength, std::optional<PolishSettings::Target> target);
    // The active model's polish report as it holds for the export at the
    // player's amount (reportAtAmount).
    std::optional<PolishReport> activePolishReport() const override;
    // Runs preview work (the status bar's clean button passes loadPrepared).
    void startWork(std::string failureText, std::optional<SpeechModel> fallback,
                   std::function<Task<void>(QUuid generation)> operation);
    // Loads the prepared recording's preview with the active model.
    Task<void> loadPrepared(std::shared_ptr<PreparedMedia> prepared, QUuid generation);

    // Releasing: the selection and its decoded copy leave the player (the
    // audio cache's release); on quit, the running work is cancelled too.
    void releaseSelection();
    void releaseForQuit();
    void cancelWork() override;

signals:
    void changed(bc::preview::PreviewSession::Fields fields);
    // Preview work starts (a selection, a model, polish), and preview work
    // ended with its result in the player: the engines may idle from now.
    void workStarted();
    void workReady();

private:
    template <class T, class U>
    void assign(T& member, U&& value, Field field);
    // What only its work writes (PreviewWorkHost).
    void setPreparing(bool preparing) override;
    void setCancelingPreview(bool canceling) override;
    // The running work's stage and how far it is.
    void setProgress(ProcessingProgress::Stage stage, double fraction) override;
    void setPolishReports(std::map<SpeechModel::Value, PolishReport> reports) override;
    void setPolishSettings(PolishSettings settings) override;
    void newGeneration() override;
    void holdWork(TaskHandle<void> task) override;
    void announceWorkStarted() override { emit workStarted(); }
    void announceWorkReady() override { emit workReady(); }
    // The ready sentence for what the preview plays now: with the loudness
    // figures only while polish is on and the active model has them.
    std::string readyText() const override;

    void setPrepared(std::shared_ptr<PreparedMedia> prepared);
    void setSelected(std::optional<Path> selected);
    void updateCanTryExample();
    void rememberRecent(const Path& url);
    bool current(const QUuid& generation) const { return generation_ == generation; }

    Task<void> prepareSelection(Path url, std::optional<std::int32_t> track, QUuid generation);

    MainExecutor& executor_;
    PreviewServices services_;
    Preferences& preferences_;
    Clock& clock_;
    playback::PreviewPlayback& playback_;
    models::ModelCatalog& models_;
    sheets::SheetState& sheets_;
    const ExportQueue& queue_;

    // Adds runs of what is entering until `budget` is spent (at least one),
    // and asks for the next turn when some is left.
    void addEntering(std::chrono::microseconds budget);

    std::vector<Path> files_;
    std::unordered_set<std::string> known_;  // the bytes of every path in files_
    std::uint64_t filesEdition_ = 0;
    std::deque<Path> entering_;               // handed in, in order, not yet looked at
    bool enteringPosted_ = false;
    std::size_t enteringRun_ = 4096;
    std::chrono::microseconds enteringBudget_{20000};
    std::optional<Path> selected_;
    std::shared_ptr<PreparedMedia> prepared_;
    std::vector<RecentMedia> recents_;
    StatusLine statusLine_;
    double progress_ = 0;
    ProcessingProgress::Stage stage_ = ProcessingProgress::Stage::preparing;
    bool isPreparing_ = false;
    bool isCancelingPreview_ = false;
    SpeechModel activeModel_ = SpeechModel::studio;
    bool wantsEnhance_ = false;
    PolishSettings polishSettings_;
    std::map<SpeechModel::Value, PolishReport> polishReports_;
    bool hasAuditioned_ = false;
    QUuid generation_;
    std::optional<TaskHandle<void>> work_;
    bool canTryExample_ = false;
    bool showInspector_ = true;

    // Weak handle for hooks and tasks that must not keep the session alive.
    std::shared_ptr<PreviewSession*> self_;
    std::unique_ptr<PreviewWork> worker_;
};

}  // namespace bc::preview
