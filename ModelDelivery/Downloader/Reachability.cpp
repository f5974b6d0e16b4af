/*
 * Keeps the latest report of a path monitor and a watching flag under one mutex, and calls a wake
 * function when waiting may end. start installs the function before it runs the monitor,
 * pathChanged stores reports and wakes on a usable path, and stop ends the watch and wakes whoever
 * is still parked.
 */
#include "ModelDelivery/Downloader/Reachability.h"

#include "platform/net/NetlinkPathMonitor.h"

namespace bc {

Reachability::Reachability(bool enabled, MonitorFactory factory) : enabled_(enabled), factory_(std::move(factory)) {}

Reachability::~Reachability() { stop(); }

void Reachability::start(std::function<void()> wake) {
    if (!enabled_ || !factory_) return;
    stop();
    auto monitor = factory_();
    if (!monitor) return;
    {
        std::lock_guard lock(mutex_);
        wake_ = std::move(wake);
        watching_ = true;
    }
    // Not under the lock: the first report may arrive from inside start.
    monitor->start([this](bool usable) { pathChanged(usable); });
    std::lock_guard lock(mutex_);
    monitor_ = std::move(monitor);
}

void Reachability::stop() {
    std::unique_ptr<net::PathMonitor> monitor;
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        monitor = std::move(monitor_);
        wake = std::move(wake_);
        watching_ = false;
    }
    // Monitor and wake were moved out under the lock but are used after its release, so a report
    // or a callback that takes mutex_ meanwhile does not deadlock.
    if (monitor) monitor->stop();
    if (wake) wake();
}

bool Reachability::online() const {
    std::lock_guard lock(mutex_);
    return online_;
}

bool Reachability::mustWait() const {
    std::lock_guard lock(mutex_);
    return watching_ && !online_;
}

void Reachability::pathChanged(bool usable) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        online_ = usable;
        if (usable && watching_) wake = wake_;
    }
    if (wake) wake();
}

Reachability::MonitorFactory Reachability::netlink() {
    return [] { return std::make_unique<net::NetlinkPathMonitor>(); };
}

}  // namespace bc
