#include "BrindlecoveDirect/Toolkit/QtMainExecutor.h"

#include <QMetaObject>

#include <utility>

namespace bc::toolkit {

QtMainExecutor::QtMainExecutor(QObject* parent) : QObject(parent) {}

QtMainExecutor::~QtMainExecutor() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    destroyUnrunJobs(mutex_, jobs_);
}

void QtMainExecutor::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (scheduled_ || closing_) return;
    scheduled_ = true;
    // One queued call drains every job posted until it runs, so a burst of
    // posts costs one event; the call is dropped with this object.
    QMetaObject::invokeMethod(this, [this] { drain(); }, Qt::QueuedConnection);
}

void QtMainExecutor::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(jobs_);
        scheduled_ = false;
    }
    // Jobs posted while this batch runs get an event of their own, after
    // the events already queued: window painting keeps its turn.
    while (!batch.empty()) {
        std::function<void()> job = std::move(batch.front());
        batch.pop_front();
        job();
    }
}

std::size_t QtMainExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

}  // namespace bc::toolkit
