#pragma once
// What the workspace and the window use of the Enhance model's download: its
// phase, byte counts and operations. Observable and confined to the main
// thread; changed(Field) is emitted when a write changes a value.
//
// EnhanceDownloads implements it; tests of the layers above use fakes.

#include <QObject>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/concurrency/Task.h"

namespace bc::models {

class DownloadState : public QObject {
    Q_OBJECT

public:
    // rate: bytesPerSecond() or secondsRemaining() changed.
    enum class Field { phase, received, total, connecting, rate };
    Q_ENUM(Field)

    struct Phase {
        enum class Kind {
            retrying,  // until `until`
            failed,  // with `message`
            notInstalled,
            downloading,
            waitingForNetwork,
            paused,
            verifying,
            installing,
            installed,
        };
        Kind kind = Kind::notInstalled;
        std::chrono::system_clock::time_point until{};
        std::string message;

        // Equal kinds, and for retrying the date, for failed the message.
        bool operator==(const Phase& other) const {
            if (kind != other.kind) return false;
            if (kind == Kind::retrying) return until == other.until;
            if (kind == Kind::failed) return message == other.message;
            return true;
        }
    };

    explicit DownloadState(QObject* parent = nullptr) : QObject(parent) {}
    ~DownloadState() override = default;

    virtual Phase phase() const = 0;
    // Bytes received so far and the size of the whole download.
    virtual std::int64_t received() const = 0;
    virtual std::int64_t total() const = 0;
    // Downloading, but no byte has arrived yet in this attempt.
    virtual bool connecting() const = 0;
    // The installed model's folder (the install folder's "v3") while the
    // phase is installed, else none.
    virtual std::optional<std::filesystem::path> installedDirectory() const = 0;
    // The smoothed transfer rate (0: no estimate yet) and the estimated
    // seconds left (none until the estimate is settled), for the status views.
    virtual double bytesPerSecond() const { return 0; }
    virtual std::optional<double> secondsRemaining() const { return std::nullopt; }

    // This build has something to download and a model service to ask:
    // false without a release or without a service.
    virtual bool canDownload() const { return true; }
    // In the failed phase: whether starting again may mend the failure
    // (false when the build cannot download at all).
    virtual bool retryHelps() const { return true; }

    // Called on the main thread after a download was verified and installed.
    virtual void setOnInstalled(std::function<void()> onInstalled) = 0;

    // Nothing while a download runs or when installed; otherwise cancels a
    // pending retry, stores the wish, goes downloading (connecting) and
    // starts the download task.
    virtual void start() = 0;
    // Starts when the stored wish is true and the model is not installed.
    virtual void resumeIfWanted() = 0;
    // With no download running, checks the install on disk again.
    virtual void refresh() = 0;
    // Stores the wish false, cancels a retry and the running download.
    virtual void pause() = 0;
    // Waits for a running download to end, deletes the partial download.
    virtual Task<void> discardDownload() = 0;
    // Pauses, waits, releases the engines, removes the installed model;
    // rethrows a removal that failed.
    virtual Task<void> remove() = 0;

signals:
    void changed(bc::models::DownloadState::Field field);
};

}  // namespace bc::models
