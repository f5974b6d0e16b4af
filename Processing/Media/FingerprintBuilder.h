#pragma once
// A recording's fingerprint (the SHA-256 of its samples, 16,384-frame pieces
// channel after channel, and the peak of every 1/800 of its frames) taken
// from runs of frames in order, as they are written or read back.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "Processing/Media/MediaService.h"
#include "platform/crypto/Sha256.h"

namespace bc {

// The block peaks of a recording of `length` frames.
class PeakTracker {
public:
    explicit PeakTracker(std::int64_t length);
    // The block size peaks are taken over for a recording of `length` frames.
    static std::int64_t blockFor(std::int64_t length) { return length < 800 ? 1 : length / 800; }
    void add(const std::vector<std::span<const float>>& run);
    // The peaks, the last partial block's included.
    std::vector<float> finish();

private:
    std::int64_t block_;
    std::int64_t inBlock_ = 0;
    float peak_ = 0;
    std::vector<float> peaks_;
};

// The whole fingerprint of a recording expected to hold `expectedFrames`
// frames of `channels` channels, give or take `tolerance`: the peaks' blocks
// depend on the length, so peaks are taken for every block size a length in
// that range gives, and the result stands only when the length came within
// it. The digest and the peaks are taken on a thread of their own, beside
// the writing.
class FingerprintBuilder {
public:
    FingerprintBuilder(int channels, std::int64_t expectedFrames, std::int64_t tolerance = 0);
    ~FingerprintBuilder();
    FingerprintBuilder(const FingerprintBuilder&) = delete;
    FingerprintBuilder& operator=(const FingerprintBuilder&) = delete;

    void add(const std::vector<std::span<const float>>& run);
    // None when the frames or channels differ from those expected.
    std::optional<MediaService::Fingerprint> finish();

    // The frames that came.
    std::int64_t frames() const { return seen_; }
    int channels() const { return channels_; }

private:
    using Piece = std::vector<std::vector<float>>;
    void hand(Piece piece, std::size_t filled);
    void work();
    void stop();

    int channels_;
    std::int64_t least_;
    std::int64_t most_;
    std::int64_t seen_ = 0;
    bool matches_ = true;
    Piece piece_;
    std::size_t filled_ = 0;

    // Shared with the worker under `mutex_`.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<Piece, std::size_t>> queue_;
    std::vector<Piece> spare_;
    bool closing_ = false;
    std::exception_ptr failure_;

    crypto::Sha256 digest_;
    // One per block size, from that of the least length on.
    std::int64_t firstBlock_;
    std::vector<PeakTracker> peaks_;
    std::thread worker_;
};

}  // namespace bc
