#pragma once
// The values a download is described by and reports: the file table, the
// events of a run, the segments it is cut into, and its failures.

#include <cstdint>
#include <string>
#include <variant>

#include "platform/errors/Failure.h"

namespace bc {

struct DownloadFile {
    std::string path;   // relative to the base URL and to the staging folder; "/" separates folders
    std::int64_t bytes = 0;
    std::string sha256;  // 64 lower-case hex digits, compared as text

    friend bool operator==(const DownloadFile&, const DownloadFile&) = default;
};

namespace download_event {
struct Progress {
    std::int64_t received = 0;
    std::int64_t total = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};
struct Retrying {
    double seconds = 0;  // the back-off delay about to be waited
    friend bool operator==(const Retrying&, const Retrying&) = default;
};
struct WaitingForNetwork {
    friend bool operator==(const WaitingForNetwork&, const WaitingForNetwork&) = default;
};
struct Verifying {
    friend bool operator==(const Verifying&, const Verifying&) = default;
};
}  // namespace download_event

using DownloadEvent = std::variant<download_event::Progress, download_event::Retrying,
                                   download_event::WaitingForNetwork, download_event::Verifying>;

// One byte range of one file: `first` to `last` inclusive.
struct Segment {
    std::size_t file = 0;  // index into the table
    std::int64_t index = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;

    std::int64_t length() const { return last - first + 1; }
    friend bool operator==(const Segment&, const Segment&) = default;
};

// A failure that retrying cannot mend; its description is the sentence shown.
class DownloadFailure : public Failure {
public:
    enum class Kind {
        notEnoughSpace,  // needed, available
        unavailable,     // status
        corrupted,       // path
        storage,         // text
        notSetUp,        // no model service in this build, or a table it cannot serve
    };

    static DownloadFailure notEnoughSpace(std::int64_t needed, std::int64_t available);
    static DownloadFailure unavailable(int status);
    static DownloadFailure corrupted(std::string path);
    static DownloadFailure storage(std::string text);
    // `storage` with the system's text for errno `code`.
    static DownloadFailure storageErrno(int code);
    static DownloadFailure notSetUp();

    Kind kind() const noexcept { return kind_; }
    std::int64_t needed() const noexcept { return needed_; }
    std::int64_t available() const noexcept { return available_; }
    int status() const noexcept { return status_; }
    const std::string& path() const noexcept { return detail_; }
    const std::string& text() const noexcept { return detail_; }

    friend bool operator==(const DownloadFailure& a, const DownloadFailure& b) {
        return a.kind_ == b.kind_ && a.needed_ == b.needed_ && a.available_ == b.available_ &&
               a.status_ == b.status_ && a.detail_ == b.detail_;
    }

private:
    DownloadFailure(Kind kind, std::string sentence) : Failure(std::move(sentence)), kind_(kind) {}

    Kind kind_;
    std::int64_t needed_ = 0;
    std::int64_t available_ = 0;
    int status_ = 0;
    std::string detail_;
};

}  // namespace bc
