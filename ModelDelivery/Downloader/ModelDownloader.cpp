/*
 * Drives a segmented, resumable download from one loop on the caller's thread. Each pass lets curl
 * move data, parks finished transfers in held_ and takes their results in order: a good segment
 * goes to the recorder thread, which then queues digest work for the hasher thread, and a
 * temporary failure puts its segment back in the queue. Curl's callbacks run inside that loop, so
 * the transfer lists need no lock, while recording_ is atomic because the recorder changes it too.
 * Once nothing is in flight, unverified files are verified, and segments pending after that are
 * downloaded again.
 */
#include "ModelDelivery/Downloader/ModelDownloader.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <thread>

#include "ModelDelivery/Downloader/ReleaseTable.h"
#include "ModelDelivery/Downloader/ResponseCheck.h"
#include "ModelDelivery/Downloader/ResumeRecord.h"
#include "ModelDelivery/Downloader/StagingFolder.h"
#include "platform/fs/DiskSpace.h"
#include "platform/net/Curl.h"
#include "platform/text/Format.h"

namespace bc {

namespace {

using Clock = std::chrono::steady_clock;

// How one transfer ended, as the loop takes it.
struct Outcome {
    // A temporary outcome is retried without limit, an unusable one is retried but counted against
    // unusableLimit, and a failure ends the run.
    enum class Kind { success, temporary, unusable, failure };
    Kind kind = Kind::temporary;
    int status = 0;
    std::optional<DownloadFailure> failure;
};

// Runs jobs one after another on a thread of its own. A job's
// DownloadFailure is kept for the loop to rethrow, and ends the work; at
// destruction the jobs still queued run first (unless one failed).
class SerialWorker {
public:
    explicit SerialWorker(std::function<void()> wake) : wake_(std::move(wake)), thread_([this] { work(); }) {}
    ~SerialWorker() {
        {
            std::lock_guard lock(mutex_);
            // Set under the lock, so the worker cannot test its wait condition, miss the flag and
            // then sleep through the notification.
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Jobs posted after a failure are queued but not run, since work() takes nothing more once
    // failure_ is set.
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        changed_.notify_all();
    }
    void check() {
        std::lock_guard lock(mutex_);
        if (failure_) throw *failure_;
    }
    // busy_ covers the job already popped but still running, which an empty queue alone would
    // hide.
    bool idle() const {
        std::lock_guard lock(mutex_);
        return queue_.empty() && !busy_;
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // After a failure the thread sleeps here until destruction, even with jobs queued.
            changed_.wait(lock, [&] { return stopping_ || (!queue_.empty() && !failure_); });
            // Stopping with jobs left and no failure falls through, which is how the queue drains
            // before the thread ends.
            if (queue_.empty() || failure_) return;  // stopping
            std::function<void()> job = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            // The job runs unlocked, so the loop can post, check and ask idle() while a slow flush
            // or digest goes on.
            lock.unlock();
            std::optional<DownloadFailure> failure;
            try {
                job();
            } catch (const DownloadFailure& error) {
                failure = error;
            }
            lock.lock();
            busy_ = false;
            if (failure && !failure_) failure_ = failure;
            lock.unlock();
            // Wakes the loop only after busy_ and failure_ are up to date, so the pass it triggers
            // sees the finished state.
            wake_();
            lock.lock();
        }
    }

    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::optional<DownloadFailure> failure_;
    // Declared last because the thread starts in the constructor and uses the members above at
    // once.
    std::thread thread_;
};

}  // namespace

class ModelDownloader::Run {
public:
    Run(ModelDownloader& owner, const Events& events, const StopToken& stop)
        : owner_(owner),
          settings_(owner.settings_),
          staging_(*owner.staging_folder_),
          events_(events),
          stop_(stop),
          reachability_(settings_.waitForNetwork,
                        settings_.pathMonitor ? settings_.pathMonitor : Reachability::netlink()) {}

    // Resetting a worker runs its queued jobs and joins it, so segments already handed to the
    // recorder are still recorded after a cancellation, unless a job failed. Those jobs post to
    // the hasher, which must therefore outlive the recorder.
    ~Run() {
        // Nothing may wake the multi handle once it goes.
        recorder_.reset();  // before the hasher it posts to
        hasher_.reset();
        reachability_.stop();
        wakeOnStop_.reset();
        // Easy handles have to leave the multi handle before they are freed; those in held_ left
        // it in collectFinished().
        for (auto& transfer : running_) curl_multi_remove_handle(multi_.get(), transfer.easy.get());
        running_.clear();
        held_.clear();
    }

    void execute();

private:
    // One segment's request and what its callbacks learned. Curl holds raw pointers to it while it
    // runs, so it lives in a std::list, whose elements keep their address.
    struct Transfer {
        Run* run = nullptr;
        Segment segment;
        std::int64_t fileBytes = 0;
        net::CurlEasy easy;
        net::CurlSlist headers;
        std::string url;
        int hops = 0;
        ResponseHead head;
        bool judged = false;
        Verdict verdict = Verdict::temporary;
        std::int64_t written = 0;
        bool overlong = false;
        std::optional<DownloadFailure> storage;
        CURLcode code = CURLE_OK;
    };
    // Outside normal mode no held result is taken and no new segment is started, but running
    // transfers go on.
    enum class Mode { normal, backingOff, waitingForNetwork };

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);

    Clock::time_point now() const { return settings_.now ? settings_.now() : Clock::now(); }
    void send(const DownloadEvent& event) { events_(event); }
    void reportIfDue();
    std::int64_t receivedBytes() const;
    void checkStop() const {
        if (stop_.stop_requested()) throw CancellationError();
    }
    void wake() const { curl_multi_wakeup(multi_.get()); }

    void start(const Segment& segment);
    void begin(Transfer& transfer);
    void collectFinished();
    Outcome outcomeOf(Transfer& transfer);
    void takeHeldResults();
    void submitRecord(const Segment& segment);
    void afterTemporaryFailure(const Segment& segment);
    double jitter();
    void verifyAll();

    ModelDownloader& owner_;
    const DownloaderSettings& settings_;
    StagingFolder& staging_;
    const Events& events_;
    StopToken stop_;
    Reachability reachability_;
    net::CurlMulti multi_;
    std::optional<std::stop_callback<std::function<void()>>> wakeOnStop_;
    // Finished segments are flushed and recorded on one thread, and hashed
    // as the recorded prefix of their file grows on another, so transfers
    // go on while the disk and the digest catch up.
    std::optional<SerialWorker> recorder_;
    std::optional<SerialWorker> hasher_;
    std::atomic<std::int64_t> recording_{0};  // bytes written, not recorded yet

    std::int64_t total_ = 0;
    std::deque<Segment> queue_;
    std::list<Transfer> running_;
    std::list<Transfer> held_;  // finished, in the order they finished, not yet taken
    Mode mode_ = Mode::normal;
    Clock::time_point backOffUntil_{};
    Clock::time_point nextReport_{};
    // Temporary and unusable results since the last success or return of the network; sets the
    // length of the back-off.
    int failures_ = 0;
    // Reset only by a successful segment, so temporary failures in between do not clear it.
    int unusable_ = 0;
    std::mt19937_64 random_{std::random_device{}()};
};

// Collects the head and judges it as soon as it is complete. Returning fewer bytes than were
// passed makes curl abort the transfer, which is how an unwanted body is refused.
std::size_t ModelDownloader::Run::onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    transfer.head.take(std::string_view(data, bytes));
    if (transfer.head.complete && !transfer.judged) {
        // The final head is still to come, so judged stays false.
        if (transfer.head.status >= 100 && transfer.head.status < 200) return bytes;  // an interim answer
        transfer.judged = true;
        transfer.verdict = judge(transfer.head, transfer.segment, transfer.fileBytes);
        // Anything but a usable answer or a redirect ends here, before its body.
        if (transfer.verdict != Verdict::accept && transfer.verdict != Verdict::redirect) return 0;
    }
    return bytes;
}

// Writes an accepted body straight to its place in the staging folder. As in onHeader(), a short
// return aborts the transfer.
std::size_t ModelDownloader::Run::onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (!transfer.judged) return 0;
    if (transfer.verdict == Verdict::redirect) return bytes;  // the redirect's own page, dropped
    if (transfer.verdict != Verdict::accept) return 0;
    // With a 100-byte segment, 90 bytes written and 16 arriving, room is 10: ten bytes are written
    // and the transfer is marked overlong.
    const std::int64_t room = transfer.segment.length() - transfer.written;
    const auto take = static_cast<std::size_t>(std::min<std::int64_t>(room, static_cast<std::int64_t>(bytes)));
    if (take > 0) {
        try {
            transfer.run->staging_.write(transfer.segment, transfer.segment.first + transfer.written,
                                         std::string_view(data, take));
        } catch (const DownloadFailure& failure) {
            // Kept on the transfer instead of unwinding through curl's C code; outcomeOf() makes
            // it the failure that ends the run.
            transfer.storage = failure;
            return 0;
        }
        transfer.written += static_cast<std::int64_t>(take);
    }
    if (take < bytes) {
        // Never past the segment's end: that would overwrite its neighbour.
        transfer.overlong = true;
        return 0;
    }
    return bytes;
}

// Sends the first request and each redirected one. It clears what belongs to a single response,
// while hops and the options set in start() carry over. The easy handle must not be in the multi
// handle when this is called.
void ModelDownloader::Run::begin(Transfer& transfer) {
    transfer.head = {};
    transfer.judged = false;
    transfer.written = 0;
    transfer.overlong = false;
    CURL* easy = transfer.easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.c_str());
    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) throw Failure("The network library refused a transfer.");
}

void ModelDownloader::Run::start(const Segment& segment) {
    // Placed in the list first, because the options below give curl this element's final address.
    Transfer& transfer = running_.emplace_back();
    transfer.run = this;
    transfer.segment = segment;
    transfer.fileBytes = staging_.files()[segment.file].bytes;
    transfer.url = fileUrl(owner_.base_, staging_.files()[segment.file].path);
    transfer.easy = net::makeEasy();
    CURL* easy = transfer.easy.get();
    net::applyHttpPolicy(easy, settings_.policy, net::Redirects::report);
    // Both ends are inclusive, as in an HTTP Range header: first 100 and last 199 ask for 100
    // bytes as "100-199".
    const std::string range = formatInteger(segment.first) + "-" + formatInteger(segment.last);
    curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());  // copied by curl
    // A compressed body would not match the byte offsets the segment is written at.
    net::appendHeader(transfer.headers, "Accept-Encoding: identity");
    // Curl keeps only the pointer to this list, so the Transfer owns it for as long as the request
    // runs.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers.get());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, settings_.lowSpeedLimit);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings_.lowSpeedTime.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.requestTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Run::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Run::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // Lets collectFinished() get from the easy handle back to its Transfer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    begin(transfer);
}

// The order of the tests matters: a callback that aborts also leaves an error in code, so the
// reasons it recorded come first. Otherwise a full disk would look like a transport error and be
// retried for ever.
Outcome ModelDownloader::Run::outcomeOf(Transfer& transfer) {
    Outcome outcome;
    outcome.status = transfer.head.status;
    if (transfer.storage) {
        outcome.kind = Outcome::Kind::failure;
        outcome.failure = transfer.storage;
    } else if (transfer.judged && transfer.verdict == Verdict::permanent) {
        outcome.kind = Outcome::Kind::failure;
        outcome.failure = DownloadFailure::unavailable(transfer.head.status);
    } else if ((transfer.judged && transfer.verdict == Verdict::unusable) || transfer.overlong) {
        outcome.kind = Outcome::Kind::unusable;
    } else if (transfer.code != CURLE_OK || !transfer.judged || transfer.verdict == Verdict::temporary ||
               transfer.written != transfer.segment.length()) {
        outcome.kind = Outcome::Kind::temporary;
    } else {
        outcome.kind = Outcome::Kind::success;
    }
    return outcome;
}

void ModelDownloader::Run::collectFinished() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Both values are copied out now, because the message is no longer valid once the handle
        // is removed.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
        curl_multi_remove_handle(multi_.get(), easy);
        transfer->code = code;
        if (transfer->judged && transfer->verdict == Verdict::redirect && !transfer->storage) {
            char* target = nullptr;
            curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
            // Only to allowed targets, and never more than ten hops.
            if (code != CURLE_OK) {
                transfer->verdict = Verdict::temporary;
            } else if (target && net::isAllowedUrl(target, settings_.policy) && transfer->hops < net::kMaxRedirects) {
                ++transfer->hops;
                // Copied into the Transfer before begin() reuses the handle that owns target.
                transfer->url = target;
                begin(*transfer);
                continue;
            } else {
                // A refused target or one hop too many ends the run as unavailable, with the
                // redirect's own status.
                transfer->verdict = Verdict::permanent;
            }
        }
        const auto found = std::find_if(running_.begin(), running_.end(),
                                        [&](const Transfer& candidate) { return &candidate == transfer; });
        // Splicing moves the list node itself, so nothing is copied and held_ keeps the order of
        // finishing.
        held_.splice(held_.end(), running_, found);
    }
}

double ModelDownloader::Run::jitter() {
    if (settings_.jitter) return settings_.jitter();
    // The distribution excludes its upper bound, so the bound is the next double above 1, which
    // lets 1.0 itself be drawn.
    return std::uniform_real_distribution<double>(0.6, std::nextafter(1.0, 2.0))(random_);
}

void ModelDownloader::Run::afterTemporaryFailure(const Segment& segment) {
    // Goes to the back, so segments already waiting are tried first.
    queue_.push_back(segment);
    // While the network is down no failure is counted and no delay is set; execute() leaves this
    // mode when the path returns.
    if (reachability_.mustWait()) {
        send(download_event::WaitingForNetwork{});
        mode_ = Mode::waitingForNetwork;
        return;
    }
    failures_ += 1;
    const int n = std::min(failures_, 6);
    // The third failure in a row gives 2^2 = 4 s times the jitter, so 2.4 to 4 s; from the sixth
    // on the base stays at 32 s.
    const double delay = std::ldexp(1.0, n - 1) * jitter();
    send(download_event::Retrying{delay});
    const auto hold = settings_.backOff
                          ? settings_.backOff(delay)
                          : std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay));
    // A zero hold leaves the mode normal, so the segment can restart in the same pass.
    if (hold > std::chrono::nanoseconds::zero()) {
        mode_ = Mode::backingOff;
        backOffUntil_ = now() + std::chrono::duration_cast<Clock::duration>(hold);
    }
}

void ModelDownloader::Run::submitRecord(const Segment& segment) {
    // Added before posting, so the bytes stay in the progress figure after their Transfer is gone.
    recording_ += segment.length();
    recorder_->post([this, segment] {
        try {
            staging_.markDone(segment);
        } catch (...) {
            // Taken off on failure too; the rethrow lets the worker keep a DownloadFailure for
            // check().
            recording_ -= segment.length();
            throw;
        }
        recording_ -= segment.length();
        // Posted only after markDone() returns, so the digest advances over recorded segments.
        hasher_->post([this, file = segment.file] { staging_.advanceDigest(file); });
    });
}

void ModelDownloader::Run::takeHeldResults() {
    // A temporary or unusable result may change the mode, which stops the loop and leaves later
    // results held until it is normal again.
    while (mode_ == Mode::normal && !held_.empty()) {
        checkStop();
        Transfer transfer = std::move(held_.front());
        held_.pop_front();
        const Outcome outcome = outcomeOf(transfer);
        switch (outcome.kind) {
        case Outcome::Kind::success:
            failures_ = 0;
            unusable_ = 0;
            submitRecord(transfer.segment);
            break;
        case Outcome::Kind::failure: throw *outcome.failure;
        case Outcome::Kind::unusable:
            // With a limit of 8, the eighth unusable answer without a success in between throws,
            // carrying that answer's status.
            if (++unusable_ >= settings_.unusableLimit) throw DownloadFailure::unavailable(outcome.status);
            afterTemporaryFailure(transfer.segment);
            break;
        case Outcome::Kind::temporary: afterTemporaryFailure(transfer.segment); break;
        }
    }
}

// Adds up recorded bytes, bytes waiting for the recorder, and those of running and held transfers.
// A failed transfer's bytes drop out when its result is taken, so progress can go back.
std::int64_t ModelDownloader::Run::receivedBytes() const {
    std::int64_t received = staging_.recordedBytes() + recording_;
    for (const Transfer& transfer : running_) received += transfer.written;
    for (const Transfer& transfer : held_) received += transfer.written;
    return std::min(received, total_);
}

void ModelDownloader::Run::reportIfDue() {
    const auto moment = now();
    if (moment < nextReport_) return;
    send(download_event::Progress{receivedBytes(), total_});
    // Counted from this report, not from the time it was due, so a slow pass is not followed by a
    // burst of reports.
    nextReport_ = moment + settings_.reporterInterval;
}

void ModelDownloader::Run::verifyAll() {
    send(download_event::Verifying{});
    for (const std::size_t file : staging_.unverifiedFiles()) {
        // The callback lets a stop request or a due progress report through while a file is being
        // verified.
        staging_.verify(file, [this] {
            checkStop();
            reportIfDue();
        });
    }
}

void ModelDownloader::Run::execute() {
    staging_.prepare();
    total_ = tableBytes(staging_.files());
    const std::int64_t received = staging_.recordedBytes();
    const auto available = settings_.availableBytes ? settings_.availableBytes(owner_.staging_)
                                                    : fs::availableBytes(owner_.staging_);
    // When the free space is unknown, the check is skipped and the download goes ahead.
    if (available) {
        // Recorded bytes need no new space: a total of 1000 with 400 recorded and 50 extra needs
        // 650.
        const std::int64_t needed = total_ - received + settings_.extraFreeBytes;
        // Capped before the cast, so a huge unsigned value cannot turn negative and look like a
        // full disk.
        const auto capacity = static_cast<std::int64_t>(
            std::min<std::uint64_t>(*available, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
        if (capacity < needed) throw DownloadFailure::notEnoughSpace(needed, capacity);
    }

    multi_ = net::makeMulti();
    const long parallel = std::max(1, settings_.parallel);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, parallel);
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, parallel);
    // A stop may be requested from another thread, and curl_multi_wakeup may be called from any.
    // If the stop has already been requested the callback runs right here, so multi_ must exist by
    // now.
    wakeOnStop_.emplace(stop_, std::function<void()>([this] { wake(); }));
    reachability_.start([this] { wake(); });
    // Created before the recorder, whose jobs post to it.
    hasher_.emplace([this] { wake(); });
    recorder_.emplace([this] { wake(); });
    checkStop();

    const auto pending = staging_.pendingSegments();
    queue_.assign(pending.begin(), pending.end());
    nextReport_ = now();
    for (;;) {
        checkStop();
        reportIfDue();
        int active = 0;
        curl_multi_perform(multi_.get(), &active);
        collectFinished();
        // Rethrows a worker's failure on the caller's thread, which ends the run.
        recorder_->check();
        hasher_->check();

        const auto moment = now();
        if (mode_ == Mode::backingOff && moment >= backOffUntil_) mode_ = Mode::normal;
        if (mode_ == Mode::waitingForNetwork && !reachability_.mustWait()) {
            mode_ = Mode::normal;
            // Failures from before the outage no longer count, so the next back-off starts from 1
            // s again.
            failures_ = 0;
        }
        takeHeldResults();
        if (mode_ == Mode::normal) {
            while (static_cast<long>(running_.size()) < parallel && !queue_.empty()) {
                const Segment next = queue_.front();
                queue_.pop_front();
                start(next);
            }
            // The recorder must be asked before the hasher: a record job posts its digest job
            // before it counts as done, so in this order no digest job can slip in between the two
            // answers.
            if (running_.empty() && held_.empty() && queue_.empty() && recorder_->idle() && hasher_->idle()) {
                // A job may have failed since the check above, and idle() does not tell a failed
                // job from a finished one.
                recorder_->check();
                const auto pending = staging_.pendingSegments();
                if (!pending.empty()) {
                    queue_.assign(pending.begin(), pending.end());
                    continue;
                }
                if (staging_.unverifiedFiles().empty()) {
                    // Sent whatever the reporting interval says, so a successful run ends on a
                    // full count.
                    send(download_event::Progress{total_, total_});
                    return;
                }
                verifyAll();
                // Segments pending after verification are fetched again; with none, the next pass
                // looks for unverified files again before it returns.
                const auto reset = staging_.pendingSegments();
                queue_.assign(reset.begin(), reset.end());
                continue;
            }
        }

        auto until = nextReport_;
        if (mode_ == Mode::backingOff) until = std::min(until, backOffUntil_);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now());
        // The cast drops part of a millisecond, so one is added to avoid waking just too early:
        // 12.7 ms left becomes 13. The loop looks again after at most a second.
        const int timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 1000));
        // Returns early on socket activity or wake(), so a stop, a network change or a finished
        // job is noticed at once.
        curl_multi_poll(multi_.get(), nullptr, 0, timeout, nullptr);
    }
}

ModelDownloader::ModelDownloader(std::vector<DownloadFile> files, std::string baseUrl, std::filesystem::path staging,
                                 DownloaderSettings settings)
    : files_(std::move(files)), base_(std::move(baseUrl)), staging_(std::move(staging)), settings_(std::move(settings)) {
    // Both settings are brought into range before segmentBytes is passed to the staging folder
    // below.
    if (settings_.parallel < 2) settings_.parallel = 1;
    if (settings_.segmentBytes < 1) settings_.segmentBytes = 1;
    staging_folder_ = std::make_unique<StagingFolder>(files_, staging_, settings_.segmentBytes,
                                                      settings_.io ? settings_.io : StagingIo::posix());
}

// Defined here because the header only declares StagingFolder, and destroying the unique_ptr needs
// the full type.
ModelDownloader::~ModelDownloader() = default;

void ModelDownloader::run(const Events& events, StopToken stop) {
    // No model service in this build, or one this program must not talk to.
    if (base_.empty() || !net::isAllowedUrl(base_, settings_.policy) || !isUsableTable(files_)) {
        throw DownloadFailure::notSetUp();
    }
    // Lives on the stack, so its destructor stops the workers and detaches the transfers when
    // execute() throws as well.
    Run run(*this, events, stop);
    run.execute();
}

std::int64_t ModelDownloader::savedBytes(const std::vector<DownloadFile>& files, const std::filesystem::path& staging,
                                         std::int64_t segmentBytes) {
    // The bc:: is needed: a plain savedBytes would find this member and call itself.
    return bc::savedBytes(files, staging, segmentBytes);
}

}  // namespace bc
