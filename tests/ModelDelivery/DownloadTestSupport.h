/*
 * Generates file contents with matching table entries, and supplies substitutes for the staging
 * I/O, the path monitor and the event sink that a test can steer and inspect. A test hands these
 * to the downloader, lets it run, then reads back what they logged. The logs and counters are
 * updated under a mutex because calls can come from several threads, and the log readers return
 * copies. The staging substitute still does the real file work through its base class.
 */
#pragma once
// Helpers of the download tests: generated file contents, their table
// entries, a staging-file seam that records and can fail, a path monitor
// the test drives, and an event log.

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "ModelDelivery/Downloader/DownloadTypes.h"
#include "ModelDelivery/Downloader/StagingIo.h"
#include "platform/crypto/Sha256.h"
#include "platform/errors/Failure.h"
#include "platform/net/PathMonitor.h"

namespace bc::test {

// The standard fixes the output of mt19937, so a seed gives the same bytes on every platform; the
// cast keeps the low eight bits of each number.
inline std::string bytesOf(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    return bytes;
}

// Size and hash come from the content itself, so the entry fits exactly these bytes and a test
// gets a mismatch by serving others.
inline DownloadFile entryFor(std::string path, const std::string& content) {
    return DownloadFile{std::move(path), static_cast<std::int64_t>(content.size()), crypto::sha256Hex(content)};
}

inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Logs the calls that matter for durability, in order, and can make writes
// fail with ENOSPC once a byte budget is spent.
class RecordingIo : public StagingIo {
public:
    struct Call {
        std::string what;  // "write", "sync", "record", "move"
        int fd = -1;
        std::string detail;  // the record's text, or the moved path
    };

    // The budget is checked before anything is written: a write larger than what is left fails
    // whole and leaves the budget as it was. With 100 bytes left, a write of 65536 throws, while
    // one of 100 still passes and leaves 0.
    void writeAt(int fd, std::int64_t offset, std::string_view bytes) override {
        {
            std::lock_guard lock(mutex_);
            if (writeBudget_ >= 0) {
                if (static_cast<std::int64_t>(bytes.size()) > writeBudget_) throw SystemFailure("pwrite", ENOSPC);
                writeBudget_ -= static_cast<std::int64_t>(bytes.size());
            }
            calls_.push_back({"write", fd, std::to_string(offset)});
        }
        StagingIo::writeAt(fd, offset, bytes);
    }
    void syncData(int fd) override {
        // Logged after the base call, so an entry means the sync returned without throwing; the
        // record and move entries follow the same order.
        StagingIo::syncData(fd);
        std::lock_guard lock(mutex_);
        calls_.push_back({"sync", fd, {}});
    }
    void writeRecord(const std::filesystem::path& path, std::string_view bytes) override {
        StagingIo::writeRecord(path, bytes);
        std::lock_guard lock(mutex_);
        calls_.push_back({"record", -1, std::string(bytes)});
    }
    void moveVerified(const std::filesystem::path& from, const std::filesystem::path& to) override {
        StagingIo::moveVerified(from, to);
        std::lock_guard lock(mutex_);
        calls_.push_back({"move", -1, to.filename().string()});
    }
    std::size_t readAt(int fd, std::int64_t offset, void* buffer, std::size_t size) override {
        if (onRead) onRead();
        return StagingIo::readAt(fd, offset, buffer, size);
    }

    // Bytes that may still be written; -1 = no limit.
    void setWriteBudget(std::int64_t bytes) {
        std::lock_guard lock(mutex_);
        writeBudget_ = bytes;
    }
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Runs before each read, outside the mutex; set it before the downloader starts, since nothing
    // guards the assignment.
    std::function<void()> onRead;

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::int64_t writeBudget_ = -1;
};

// A path monitor whose reports the test makes; it starts with the state
// the test set.
class FakePathMonitor : public net::PathMonitor {
public:
    struct Shared {
        std::mutex mutex;
        bool usable = true;
        std::function<void(bool)> changed;
        int starts = 0;
        int stops = 0;

        void set(bool value) {
            // The callback is copied under the lock and called after it, because a callback that
            // leads to stop() would otherwise lock the same mutex twice.
            std::function<void(bool)> report;
            {
                std::lock_guard lock(mutex);
                usable = value;
                report = changed;
            }
            if (report) report(value);
        }
    };

    explicit FakePathMonitor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void start(std::function<void(bool)> changed) override {
        bool usable;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->changed = changed;
            ++shared_->starts;
            usable = shared_->usable;
        }
        // The current state is reported before start() returns, on the caller's thread and with
        // the mutex free.
        changed(usable);
    }
    void stop() override {
        std::lock_guard lock(shared_->mutex);
        shared_->changed = nullptr;
        ++shared_->stops;
    }

private:
    std::shared_ptr<Shared> shared_;
};

// The mutex makes the log non-copyable, so it is passed to the downloader through std::ref.
class EventLog {
public:
    void operator()(const DownloadEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<DownloadEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    template <class T>
    std::vector<T> only() const {
        std::vector<T> out;
        for (const auto& event : events()) {
            if (const T* value = std::get_if<T>(&event)) out.push_back(*value);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<DownloadEvent> events_;
};

}  // namespace bc::test
