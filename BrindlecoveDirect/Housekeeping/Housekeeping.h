#pragma once
// Housekeeping: what keeps the program tidy around the user's work. The
// engines are let go after two idle minutes; a sleep or wake pauses the
// preview; Enhance arriving or being removed switches the model; the
// information sheet, the diagnostics, the Help text and the notification
// permission.
//
// It follows the preview session and the export desk (their work starting
// and ending) and never the other way round. Main thread only; observable
// through changed(Fields).

#include <QObject>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "BrindlecoveDirect/Housekeeping/HousekeepingServices.h"
#include "BrindlecoveDirect/Toolkit/FieldSet.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/TaskHandle.h"

namespace bc {
class Preferences;
}  // namespace bc
namespace bc::exporting {
class ExportDesk;
}  // namespace bc::exporting
namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview
namespace bc::sheets {
class SheetState;
}  // namespace bc::sheets

namespace bc::housekeeping {

// The information sheet's page; raw values "Privacy", "Notices", "Diagnostics".
enum class InformationTopic { privacy, notices, diagnostics };
std::string_view rawValue(InformationTopic topic);

class Housekeeping : public QObject {
    Q_OBJECT

public:
    enum class Field { idleRelease, notificationError, informationTopic };
    using Fields = toolkit::FieldSet<Field>;

    using Path = std::filesystem::path;

    // Idle time after which the engines are released.
    static constexpr std::chrono::seconds kIdleReleaseDelay{120};

    // Watches the session's work and the desk's queueing for idle release;
    // the start-up steps below are the workspace's to run.
    // `appVersion` is the short version the diagnostics report.
    Housekeeping(MainExecutor& executor, HousekeepingServices services, Preferences& preferences, Clock& clock,
                 preview::PreviewSession& session, exporting::ExportDesk& desk, sheets::SheetState& sheets, std::string appVersion,
                 QObject* parent = nullptr);
    ~Housekeeping() override;

    // Start-up steps (WorkspaceModel runs them in order): the reaction to
    // an installed Enhance download, and pausing the preview for sleep.
    void watchEnhanceInstall();
    void watchSleepAndWake();

    // Observed fields.
    const std::optional<TaskHandle<void>>& idleRelease() const { return idleRelease_; }
    const std::optional<std::string>& notificationError() const { return notificationError_; }
    InformationTopic informationTopic() const { return informationTopic_; }

    // Idle release: after two minutes without preview work or exports, the
    // engines go (unless Settings turned that off).
    void scheduleIdleRelease();
    void cancelIdleRelease();
    void idleUnloadChanged();
    // Every decoded recording and the cleaned audio cache go.
    Task<void> releaseAudioCache();
    // What releasing would delete, in bytes (0 when unknown).
    Task<std::uint64_t> audioCacheBytes();
    // On quit, after every piece of work ended: the engines go.
    Task<void> releaseEngines();

    // Enhance arrived (the download installed it), or is to be removed.
    void enhanceInstalled();
    Task<void> removeEnhance();

    // The exports drained: the notification, and idle from now.
    void exportsDrained();
    void pauseForSleepOrWake();

    // Information, Help, diagnostics, notifications.
    void showInformation(InformationTopic topic);
    Task<void> setNotifyWhenFinished(bool enabled);
    // The Help alert's informative text, and the alert itself.
    std::string helpInformativeText() const;
    TaskHandle<void> helpText();
    std::string processorName() const;
    std::string diagnosticsText() const;
    TaskHandle<void> saveDiagnostics();
    // Writes the diagnostics to `destination` atomically; the failure
    // sentence in the session's `failure` when it cannot.
    void writeDiagnostics(const Path& destination);

signals:
    void changed(bc::housekeeping::Housekeeping::Fields fields);

private:
    template <class T, class U>
    void assign(T& member, U&& value, Field field);
    static Task<void> idleRelease(std::weak_ptr<Housekeeping*> weak, Clock* clock,
                                  std::function<void(const CancellationCheck&)> releaseModels);

    MainExecutor& executor_;
    HousekeepingServices services_;
    Preferences& preferences_;
    Clock& clock_;
    preview::PreviewSession& session_;
    exporting::ExportDesk& desk_;
    sheets::SheetState& sheets_;
    std::string appVersion_;

    std::optional<TaskHandle<void>> idleRelease_;
    std::optional<std::string> notificationError_;
    InformationTopic informationTopic_ = InformationTopic::privacy;

    // Weak handle for hooks and tasks that must not keep housekeeping alive.
    std::shared_ptr<Housekeeping*> self_;
    std::shared_ptr<void> sleepWatch_;
};

}  // namespace bc::housekeeping
