#pragma once
// Asks the update service whether a newer version exists: one GET of
// "<base>/v1/version" on request, a one-sentence result in `message`, and the
// download address when a newer version came back. The base is fixed when the
// program is built (empty: no service, and a check says so without asking
// anyone); only https is used outside tests. Main thread; the request runs on
// the worker pool.

#include <QObject>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/Task.h"

namespace bc::housekeeping {

class UpdateChecker : public QObject {
    Q_OBJECT

public:
    enum class Field { isChecking, message };
    Q_ENUM(Field)

    // The reply the service gave, as the transfer saw it.
    struct Reply {
        long status = 0;
        std::string body;
    };
    // A GET of the URL that throws for a transport failure (no connection,
    // timeout, oversized reply, refused redirect, cancellation).
    using Fetch = std::function<Reply(const std::string& url, const CancellationCheck&)>;

    struct Latest {
        std::string version;
        std::string download;  // an absolute https URL
    };

    // The base URL this build was configured with (may be empty).
    static std::string configuredBase();
    // A transfer through platform/net's policy: https only unless
    // `allowLoopbackHttp`, 20 s, no cookies, at most 64 KiB.
    static Fetch httpFetch(bool allowLoopbackHttp = false,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000));

    // `scheme` is the only scheme a "download" address may have.
    explicit UpdateChecker(std::string base = configuredBase(), Fetch fetch = httpFetch(),
                           std::string scheme = "https", QObject* parent = nullptr);

    bool isChecking() const { return isChecking_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::string& base() const { return base_; }
    // The build names an update service to ask.
    bool hasService() const { return !base_.empty(); }

    // Sets `message` in every case; gives the download address exactly when
    // `current` is older than the service's version.
    Task<std::optional<std::string>> check(std::string current);
    // Blocking, for the worker pool: the service's version and download
    // address, none for an unreadable reply; throws for a transport failure.
    std::optional<Latest> latestVersion(const CancellationCheck& cancelled = neverCancelled) const;
    void clearMessage();

    // Digit runs compare by value ("1.10" after "1.9"), other characters
    // literally: negative, zero or positive.
    static int compareVersions(std::string_view a, std::string_view b);
    // The request address: `base` with "v1/version" appended as a path step.
    static std::string versionURL(std::string_view base);

signals:
    void changed(bc::housekeeping::UpdateChecker::Field field);

private:
    void setChecking(bool checking);
    void setMessage(std::optional<std::string> message);

    std::string base_;
    Fetch fetch_;
    std::string scheme_;
    bool isChecking_ = false;
    std::optional<std::string> message_;
};

}  // namespace bc::housekeeping
