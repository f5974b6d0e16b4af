#pragma once
// What preview work may read and write of the session it runs for, and
// nothing more. The session implements it: each write goes to one of the
// session's fields, and the session emits the change.

#include <QUuid>

#include <map>
#include <optional>
#include <string>

#include "Processing/Media/SpeechModel.h"
#include "Processing/Polish/PolishPlan.h"
#include "Processing/Polish/PolishSettings.h"
#include "Processing/Store/ProcessingProgress.h"
#include "platform/concurrency/TaskHandle.h"

namespace bc::preview {

class StatusLine;

class PreviewWorkHost {
public:
    // Read.
    virtual SpeechModel activeModel() const = 0;
    virtual const PolishSettings& polishSettings() const = 0;
    virtual const std::map<SpeechModel::Value, PolishReport>& polishReports() const = 0;
    virtual std::optional<PolishReport> activePolishReport() const = 0;
    virtual bool isPreparing() const = 0;
    virtual const std::optional<TaskHandle<void>>& work() const = 0;
    virtual const QUuid& generation() const = 0;
    // The ready sentence for what the preview plays now.
    virtual std::string readyText() const = 0;

    // Write.
    virtual StatusLine& statusLine() = 0;
    virtual void setActiveModel(SpeechModel model) = 0;
    virtual void setPreparing(bool preparing) = 0;
    virtual void setCancelingPreview(bool canceling) = 0;
    virtual void setProgress(ProcessingProgress::Stage stage, double fraction) = 0;
    virtual void setPolishReports(std::map<SpeechModel::Value, PolishReport> reports) = 0;
    virtual void setPolishSettings(PolishSettings settings) = 0;
    // The running work is cancelled; a new generation makes every result of
    // earlier work stale; the session's running work is now `task`.
    virtual void cancelWork() = 0;
    virtual void newGeneration() = 0;
    virtual void holdWork(TaskHandle<void> task) = 0;
    // Preview work started; it ended with its result in the player.
    virtual void announceWorkStarted() = 0;
    virtual void announceWorkReady() = 0;

protected:
    ~PreviewWorkHost() = default;
};

}  // namespace bc::preview
