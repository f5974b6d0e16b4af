/*
 * Takes the digest and the block peaks while frames arrive. add() packs the runs into pieces of
 * kPiece frames, hand() queues them, and one worker thread hashes each piece and feeds it to every
 * candidate PeakTracker. finish() hands over the last partial piece, joins the worker and picks
 * the tracker whose block size fits the frames that came. The queue, the spare pieces, closing_
 * and failure_ are shared under mutex_; digest_ and peaks_ are the worker's until stop() has
 * joined it. finish() empties the builder, so it is called once, after the last add().
 */
#include "Processing/Media/FingerprintBuilder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/media/SampleMagnitudes.h"

namespace bc {

namespace {

// Part of the digest's definition: channels are hashed one after the other within a piece, so
// another size would change the digest of a stereo recording. It must equal kPiece in
// MediaService.cpp, whose fingerprint() takes the same digest from a file.
constexpr std::size_t kPiece = 16384;

// The largest |x| of `count` samples and `start` (itself >= 0). A NaN is
// passed over, as std::max(peak, NaN) keeps the peak.
float absoluteMax(const float* samples, std::size_t count, float start) {
    float lanes[4];
    std::size_t i = media::laneMagnitudes(samples, count, start, lanes);
    float best = start;
    for (float lane : lanes) best = std::max(best, lane);
    for (; i < count; ++i) best = std::max(best, std::fabs(samples[i]));
    return best;
}

}  // namespace

PeakTracker::PeakTracker(std::int64_t length) : block_(blockFor(length)) {
    // 48,000 frames give blocks of 60 and room for 801 peaks, the last for a partial block.
    peaks_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, length) / block_ + 1));
}

void PeakTracker::add(const std::vector<std::span<const float>>& run) {
    const std::size_t count = run.empty() ? 0 : run.front().size();
    std::size_t position = 0;
    while (position < count) {
        // Stops at the end of the block or of the run, so a block may span runs: with blocks of 60
        // and 50 frames already in, a run of 100 is taken as 10, 60 and 30.
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count - position), block_ - inBlock_));
        for (const auto& channel : run) peak_ = absoluteMax(channel.data() + position, take, peak_);
        position += take;
        inBlock_ += static_cast<std::int64_t>(take);
        if (inBlock_ == block_) {
            peaks_.push_back(peak_);
            peak_ = 0;
            inBlock_ = 0;
        }
    }
}

std::vector<float> PeakTracker::finish() {
    if (inBlock_ > 0) peaks_.push_back(peak_);
    inBlock_ = 0;
    peak_ = 0;
    return std::move(peaks_);
}

// Expecting 96,000 frames give or take 4,800 means 91,200 to 100,800, so block sizes 114 to 126
// and 13 trackers.
FingerprintBuilder::FingerprintBuilder(int channels, std::int64_t expectedFrames, std::int64_t tolerance)
    : channels_(std::max(0, channels)),
      least_(std::max<std::int64_t>(0, expectedFrames - std::max<std::int64_t>(0, tolerance))),
      most_(std::max<std::int64_t>(0, expectedFrames + std::max<std::int64_t>(0, tolerance))),
      piece_(static_cast<std::size_t>(channels_), std::vector<float>(kPiece)),
      firstBlock_(PeakTracker::blockFor(least_)) {
    // A tracker of block size b is one for a length of 800 × b frames (or
    // fewer than 800 for b = 1).
    for (std::int64_t block = firstBlock_; block <= PeakTracker::blockFor(most_); ++block)
        peaks_.emplace_back(block == 1 ? least_ : block * 800);
    // Last, since the worker uses peaks_ without the lock.
    worker_ = std::thread([this] { work(); });
}

FingerprintBuilder::~FingerprintBuilder() { stop(); }

// Lets the worker finish what is queued, then joins it. A second call, as from the destructor
// after finish(), does nothing more.
void FingerprintBuilder::stop() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
}

void FingerprintBuilder::work() {
    for (;;) {
        std::pair<Piece, std::size_t> next;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            // An empty queue after the wait means closing_ is set, so no queued piece is dropped.
            if (queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        // Wakes a hand() waiting for room; both sides share one condition variable, hence
        // notify_all.
        changed_.notify_all();
        try {
            const auto& [piece, filled] = next;
            std::vector<std::span<const float>> run;
            for (const auto& channel : piece) {
                digest_.update(channel.data(), filled * sizeof(float));
                run.emplace_back(channel.data(), filled);
            }
            for (auto& peaks : peaks_) peaks.add(run);
        } catch (...) {
            const std::lock_guard lock(mutex_);
            // The first failure is kept for finish(). The worker goes on emptying the queue, or
            // hand() would wait forever on a full one.
            if (!failure_) failure_ = std::current_exception();
        }
        const std::lock_guard lock(mutex_);
        spare_.push_back(std::move(next.first));
    }
}

void FingerprintBuilder::hand(Piece piece, std::size_t filled) {
    {
        // Some pieces ahead (a few megabytes) to ride out a busy moment of
        // either thread, never so many that a slow digest holds the file in memory.
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < 32; });
        queue_.emplace_back(std::move(piece), filled);
    }
    changed_.notify_all();
}

void FingerprintBuilder::add(const std::vector<std::span<const float>>& run) {
    const std::size_t count = run.empty() ? 0 : run.front().size();
    seen_ += static_cast<std::int64_t>(count);
    // Once set to false, matches_ stays so, and later runs are only counted. A run without
    // channels is a mismatch too, unless none were expected.
    if (!matches_ || static_cast<int>(run.size()) != channels_ || seen_ > most_) {
        matches_ = false;
        return;
    }
    std::size_t position = 0;
    while (position < count) {
        // With 16,000 frames filled, a run of 1,000 gives 384 to this piece and 616 to the next.
        const std::size_t take = std::min(count - position, kPiece - filled_);
        for (std::size_t c = 0; c < run.size(); ++c)
            std::memcpy(piece_[c].data() + filled_, run[c].data() + position, take * sizeof(float));
        filled_ += take;
        position += take;
        if (filled_ == kPiece) {
            Piece next;
            {
                const std::lock_guard lock(mutex_);
                if (!spare_.empty()) {
                    next = std::move(spare_.back());
                    spare_.pop_back();
                }
            }
            if (next.empty()) next.assign(static_cast<std::size_t>(channels_), std::vector<float>(kPiece));
            hand(std::exchange(piece_, std::move(next)), filled_);
            filled_ = 0;
        }
    }
}

std::optional<MediaService::Fingerprint> FingerprintBuilder::finish() {
    if (!matches_ || seen_ < least_ || seen_ > most_) {
        stop();
        return std::nullopt;
    }
    if (filled_ > 0) hand(std::move(piece_), filled_);
    filled_ = 0;
    // The join comes before failure_, the peaks and the digest are read, as that is done without
    // the lock.
    stop();
    if (failure_) std::rethrow_exception(failure_);
    MediaService::Fingerprint result;
    // In the example of 96,000 ± 4,800 frames, 96,400 that came give block size 120, so index 120
    // - 114 = 6. The range check above keeps the index within peaks_.
    result.waveform = peaks_[static_cast<std::size_t>(PeakTracker::blockFor(seen_) - firstBlock_)].finish();
    result.digest = crypto::toHex(digest_.finish());
    return result;
}

}  // namespace bc
