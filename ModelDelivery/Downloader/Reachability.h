#pragma once
// The downloader's view of the network path: after a failed transfer it
// asks whether the path is down, and if so parks (a state of its loop)
// until the path is usable again or watching stops. Switched off, it never
// reports the path down.

#include <functional>
#include <memory>
#include <mutex>

#include "platform/net/PathMonitor.h"

namespace bc {

class Reachability {
public:
    using MonitorFactory = std::function<std::unique_ptr<net::PathMonitor>()>;

    Reachability(bool enabled, MonitorFactory factory);
    ~Reachability();
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    // Starts a new monitor when enabled; `wake` is called (from any thread)
    // whenever a parked wait may end: the path became usable or watching stopped.
    void start(std::function<void()> wake);
    void stop();

    // The last path report; true before any.
    bool online() const;
    // Whether a wait would park now: watching, and the path down.
    bool mustWait() const;

    // The monitor's report.
    void pathChanged(bool usable);

    // The monitor of this platform.
    static MonitorFactory netlink();

private:
    const bool enabled_;
    MonitorFactory factory_;
    mutable std::mutex mutex_;
    std::unique_ptr<net::PathMonitor> monitor_;
    bool watching_ = false;
    bool online_ = true;
    std::function<void()> wake_;
};

}  // namespace bc
