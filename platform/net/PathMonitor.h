#pragma once
// Watches whether the machine has a usable network path.

#include <functional>

namespace bc::net {

class PathMonitor {
public:
    virtual ~PathMonitor() = default;
    // Starts watching. `changed(usable)` is called once right away (before
    // start returns or just after, from the monitor's thread) and again on
    // every change, never concurrently with itself.
    virtual void start(std::function<void(bool usable)> changed) = 0;
    // Stops watching; no call of `changed` runs or follows once it returns.
    virtual void stop() = 0;
};

}  // namespace bc::net
