#pragma once
// Access to a user's file for as long as the owner exists. This platform has
// no access scopes to open, so the scope is an object whose start and stop
// go through replaceable hooks: always granted and nothing to stop in the
// program, observable in tests.

#include <filesystem>
#include <functional>

namespace bc {

class FileAccess {
public:
    struct Hooks {
        std::function<bool(const std::filesystem::path&)> start;  // granted?
        std::function<void(const std::filesystem::path&)> stop;
    };
    // The hooks every later FileAccess uses (main thread only); empty hooks
    // mean granted, nothing to stop.
    static void setHooks(Hooks hooks);

    explicit FileAccess(std::filesystem::path url);
    ~FileAccess();
    FileAccess(const FileAccess&) = delete;
    FileAccess& operator=(const FileAccess&) = delete;

    const std::filesystem::path& url() const { return url_; }
    bool active() const { return active_; }

private:
    std::filesystem::path url_;
    bool active_ = false;
    std::function<void(const std::filesystem::path&)> stop_;
};

}  // namespace bc
