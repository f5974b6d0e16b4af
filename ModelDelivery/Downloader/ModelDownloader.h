#pragma once
// Downloads a fixed table of files into a staging folder in byte-range
// segments, several at once, on one libcurl multi handle driven on the
// caller's thread. Finished segments are flushed and recorded one by one, so
// any interruption (network, server, cancellation, the process dying) costs
// at most the segments in flight; the next downloader for the same table
// goes on from the record. A file whose segments are all present is accepted
// only when its size and SHA-256 match, then moved to its final name.
//
// Temporary trouble (transport errors, timeouts, short bodies, 408, 425,
// 429, 5xx) is retried without limit after a back-off of 1, 2, 4 ... 32 s
// (times a jitter in [0.6, 1]), or, while the network path is down, once it
// is back. Answers that can never succeed as they are (range ignored, wrong
// Content-Range or length, encoded or overlong bodies) are retried too, but
// eight of them in a row with no segment recorded end the run as
// `unavailable`. While the loop backs off or waits for the network the
// transfers already running go on; their results are taken afterwards.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ModelDelivery/Downloader/DownloadTypes.h"
#include "ModelDelivery/Downloader/Reachability.h"
#include "ModelDelivery/Downloader/StagingIo.h"
#include "platform/concurrency/StopToken.h"
#include "platform/net/HttpPolicy.h"

namespace bc {

struct DownloaderSettings {
    std::int64_t segmentBytes = 8 * 1024 * 1024;
    int parallel = 4;  // below 2 means 1
    std::int64_t extraFreeBytes = 0;
    bool waitForNetwork = true;
    net::HttpPolicy policy;

    std::chrono::milliseconds connectTimeout{60'000};
    // A transfer slower than lowSpeedLimit bytes per second for lowSpeedTime is cut.
    long lowSpeedLimit = 1;
    std::chrono::seconds lowSpeedTime{60};
    std::chrono::milliseconds requestTimeout{3'600'000};
    std::chrono::milliseconds reporterInterval{250};
    int unusableLimit = 8;

    // Seams; empty means the real thing.
    std::function<double()> jitter;  // a draw from [0.6, 1]
    // How long results are held for a back-off of `seconds` (default: that
    // long); tests record the delays and return zero.
    std::function<std::chrono::nanoseconds(double seconds)> backOff;
    Reachability::MonitorFactory pathMonitor;  // default: netlink
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> availableBytes;
    std::shared_ptr<StagingIo> io;
    std::function<std::chrono::steady_clock::time_point()> now;  // monotonic
};

class ModelDownloader {
public:
    using Events = std::function<void(const DownloadEvent&)>;

    // Touches neither disk nor network.
    ModelDownloader(std::vector<DownloadFile> files, std::string baseUrl, std::filesystem::path staging,
                    DownloaderSettings settings = {});
    ~ModelDownloader();
    ModelDownloader(const ModelDownloader&) = delete;
    ModelDownloader& operator=(const ModelDownloader&) = delete;

    // Downloads and verifies the whole table; returns when every file lies
    // verified under its final name. Throws DownloadFailure for what
    // retrying cannot mend and CancellationError once `stop` is requested
    // (promptly, also during a back-off, a network wait or a stalled
    // transfer). `events` is called on this thread. One run at a time; the
    // part files and the record stay on disk whatever the outcome.
    void run(const Events& events, StopToken stop);

    // Bytes already on disk for the table according to the staging record.
    static std::int64_t savedBytes(const std::vector<DownloadFile>& files, const std::filesystem::path& staging,
                                   std::int64_t segmentBytes);

private:
    class Run;

    std::vector<DownloadFile> files_;
    std::string base_;
    std::filesystem::path staging_;
    DownloaderSettings settings_;
    std::unique_ptr<class StagingFolder> staging_folder_;
};

}  // namespace bc
