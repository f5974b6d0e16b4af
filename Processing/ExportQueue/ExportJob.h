#pragma once
// One export's observable life inside the queue: its state, progress, error,
// times, the decoded source it may take over and the accesses it holds.
// Shared by the queue's list, the views and the running export; main thread
// only. Only the queue writes the observed fields; each write that changes a
// value emits changed(Field).

#include <QObject>
#include <QUuid>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Processing/ExportQueue/ExportRequest.h"
#include "Processing/ExportQueue/FileAccess.h"
#include "Processing/Store/ProcessingProgress.h"

namespace bc {

class PreparedMedia;
class ExportQueue;

class ExportJob : public QObject {
    Q_OBJECT

public:
    enum class State { queued, preparing, processing, polishing, writing, canceling, completed, canceled, failed };
    Q_ENUM(State)
    enum class Field { state, fraction, error, started, finished, enhanceStarted, polishStarted, writeStarted, prepared, access, keptPeak, written };
    Q_ENUM(Field)

    using Date = std::chrono::system_clock::time_point;

    // completed, canceled and failed.
    static bool isFinished(State state);
    // The case name; stateFromRawValue takes exactly those nine names.
    static std::string_view rawValue(State state);
    static std::optional<State> stateFromRawValue(std::string_view text);

    // Made by ExportQueue::enqueue: queued, a new id, accesses opened to the
    // source and to `accessURL` (the destination when none is given).
    ExportJob(ExportRequest request, std::shared_ptr<PreparedMedia> prepared,
              std::optional<std::filesystem::path> accessURL);
    ~ExportJob() override;

    const QUuid& id() const { return id_; }
    const ExportRequest& request() const { return request_; }
    const std::filesystem::path& accessURL() const { return accessURL_; }

    State state() const { return state_; }
    bool isFinished() const { return isFinished(state_); }
    double fraction() const { return fraction_; }
    // What the stages after the current one are expected to take, as a
    // share of its whole time (ProcessingProgress::laterShare).
    double laterShare() const { return laterShare_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::optional<Date>& started() const { return started_; }
    const std::optional<Date>& finished() const { return finished_; }
    const std::optional<Date>& enhanceStarted() const { return enhanceStarted_; }
    // When the voice began to be polished.
    const std::optional<Date>& polishStarted() const { return polishStarted_; }
    // When the output began to be written (mixed, encoded, checked).
    const std::optional<Date>& writeStarted() const { return writeStarted_; }
    // A polished lossy export that no encode brought under the ceiling: the
    // true peak of the file it kept (dBTP).
    const std::optional<double>& keptPeakDB() const { return keptPeakDB_; }
    // A polished export once written: the loudness and true peak of the file
    // itself (a lossy one's measured on its decode after the codec).
    const std::optional<LoudnessFigures>& written() const { return written_; }
    const std::shared_ptr<PreparedMedia>& prepared() const { return prepared_; }
    const std::vector<std::unique_ptr<FileAccess>>& access() const { return access_; }

    // Opens two accesses (source, then accessURL) when none are held.
    void beginAccess();
    // Lets both go, stopping those that had started.
    void endAccess();

signals:
    void changed(bc::ExportJob::Field field);

private:
    friend class ExportQueue;
    void setState(State state);
    void setFraction(double fraction);
    void setLaterShare(double share) { laterShare_ = share; }
    void setError(std::optional<std::string> error);
    void setStarted(std::optional<Date> date);
    void setFinished(std::optional<Date> date);
    void setEnhanceStarted(std::optional<Date> date);
    void setPolishStarted(std::optional<Date> date);
    void setWriteStarted(std::optional<Date> date);
    void setKeptPeakDB(std::optional<double> peak);
    void setWritten(std::optional<LoudnessFigures> figures);
    void setPrepared(std::shared_ptr<PreparedMedia> prepared);
    // A new destination; the access that went to the old one goes to it,
    // a batch's folder access to the new one's folder.
    void setDestination(std::filesystem::path destination);

    QUuid id_;
    ExportRequest request_;
    std::filesystem::path accessURL_;
    State state_ = State::queued;
    double fraction_ = 0;
    double laterShare_ = 0;
    std::optional<std::string> error_;
    std::optional<Date> started_;
    std::optional<Date> finished_;
    std::optional<Date> enhanceStarted_;
    std::optional<Date> polishStarted_;
    std::optional<Date> writeStarted_;
    std::optional<double> keptPeakDB_;
    std::optional<LoudnessFigures> written_;
    std::shared_ptr<PreparedMedia> prepared_;
    std::vector<std::unique_ptr<FileAccess>> access_;
};

}  // namespace bc
