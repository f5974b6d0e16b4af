/*
 * Moves encoding off the caller's thread: write() queues blocks, and run(), on its own thread,
 * takes them in order, cuts them into pieces and feeds them to writer_. One mutex guards the
 * queue, the flags and the stored failure, and one condition variable wakes both sides. An
 * exception on the encoding thread is kept and rethrown to the caller by write() or close().
 */
#include "platform/media/BackgroundAacWriter.h"

#include <algorithm>
#include <span>

namespace bc::media {

namespace {
constexpr std::size_t kQueued = 2;
// The writer keeps what it has not encoded in a buffer it shifts per encoder
// frame: it gets pieces of this size, never a whole large block at once.
constexpr std::size_t kPieceFrames = 16384;
}  // namespace

// The thread starts in the last initializer, matching thread_'s place as the last member, so
// everything run() touches already exists.
BackgroundAacWriter::BackgroundAacWriter(const std::filesystem::path& path, int channels, double sampleRate, int bitRate)
    : writer_(path, channels, sampleRate, bitRate), thread_([this] { run(); }) {}

BackgroundAacWriter::~BackgroundAacWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BackgroundAacWriter::write(std::vector<std::vector<float>> planar) {
    std::unique_lock lock(mutex_);
    // A failure also ends the wait, because a failed thread takes no more blocks and the queue
    // would stay full forever.
    changed_.wait(lock, [&] { return failure_ || queued_.size() < kQueued; });
    if (failure_) std::rethrow_exception(failure_);
    queued_.push_back(std::move(planar));
    changed_.notify_all();
}

void BackgroundAacWriter::close() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return finished_; });
    if (failure_) std::rethrow_exception(failure_);
}

void BackgroundAacWriter::run() {
    try {
        for (;;) {
            std::vector<std::vector<float>> block;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || closing_ || !queued_.empty(); });
                // Tested before the queue, so destruction abandons waiting blocks, while closing_
                // alone lets them drain first.
                if (stopping_) break;
                // Empty here can only mean closing_ was set and the last block is encoded.
                if (queued_.empty()) {
                    lock.unlock();
                    writer_.close();
                    break;
                }
                block = std::move(queued_.front());
                queued_.pop_front();
                changed_.notify_all();
            }
            const std::size_t frames = block.empty() ? 0 : block.front().size();
            for (std::size_t start = 0; start < frames; start += kPieceFrames) {
                // A block of 40000 frames goes out as 16384, 16384 and 7232.
                const std::size_t n = std::min(kPieceFrames, frames - start);
                std::vector<std::span<const float>> piece;
                for (const auto& channel : block) piece.emplace_back(channel.data() + start, std::min(n, channel.size() - std::min(start, channel.size())));
                writer_.write(piece);
            }
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

}  // namespace bc::media
