#pragma once
// The interface thread's executor: jobs posted from any thread run on the
// thread of the Qt event loop that owns this object, one at a time, in the
// order they were posted. Qt Core only, so models and benchmarks can use it
// without widgets.

#include "platform/concurrency/Executor.h"

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

namespace bc::toolkit {

class QtMainExecutor final : public QObject, public MainExecutor {
public:
    // Create it on the event loop's thread (normally the GUI thread).
    explicit QtMainExecutor(QObject* parent = nullptr);
    // Jobs still queued are destroyed unrun: a task whose next step was among
    // them ends with CancellationError for its awaiters.
    ~QtMainExecutor() override;

    void post(std::function<void()> job) override;

    // Jobs waiting to run (for tests and the quit path).
    std::size_t pending() const;

private:
    void drain();

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool scheduled_ = false;
    bool closing_ = false;
};

}  // namespace bc::toolkit
