#include "BrindlecoveDirect/Toolkit/ClockTimer.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <utility>

namespace bc::toolkit {

ClockTimer::ClockTimer(Clock& clock, std::function<void()> timeout)
    : clock_(clock), shared_(std::make_shared<Shared>(Shared{std::move(timeout)})) {}

ClockTimer::~ClockTimer() { stop(); }

void ClockTimer::start(std::chrono::milliseconds delay) {
    stop();
    const std::uint64_t generation = shared_->generation;
    const std::weak_ptr<Shared> weak = shared_;
    timer_ = clock_.addTimer(clock_.now() + delay, [weak, generation] {
        // Posted to the application, which outlives every window: a timer
        // firing while its owner is destroyed posts nothing that would run.
        QCoreApplication* application = QCoreApplication::instance();
        if (!application) return;
        QMetaObject::invokeMethod(
            application,
            [weak, generation] {
                const auto shared = weak.lock();
                if (shared && shared->generation == generation) shared->timeout();
            },
            Qt::QueuedConnection);
    });
}

void ClockTimer::stop() {
    ++shared_->generation;
    if (timer_) clock_.cancelTimer(*timer_);
    timer_.reset();
}

}  // namespace bc::toolkit
