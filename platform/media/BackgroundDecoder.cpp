#include "platform/media/BackgroundDecoder.h"

namespace bc::media {

BackgroundDecoder::BackgroundDecoder(std::unique_ptr<AudioStreamDecoder> decoder, Check check)
    : decoder_(std::move(decoder)), check_(std::move(check)), thread_([this] { run(); }) {}

BackgroundDecoder::~BackgroundDecoder() {
    queue_.stop();
    thread_.join();
}

namespace {

constexpr std::size_t kBatchFrames = 16384;

std::size_t framesOf(const DecodedAudio& block) { return block.planar.empty() ? 0 : block.planar.front().size(); }

// Appends `next` to `batch` when it continues it exactly (so no timestamp
// information is lost) and the batch has room.
bool merge(DecodedAudio& batch, DecodedAudio& next) {
    const std::size_t frames = framesOf(batch);
    if (frames == 0 || frames >= kBatchFrames || batch.timed != next.timed || batch.planar.size() != next.planar.size()) return false;
    if (batch.timed && next.position != batch.position + static_cast<std::int64_t>(frames)) return false;
    for (std::size_t c = 0; c < batch.planar.size(); ++c)
        batch.planar[c].insert(batch.planar[c].end(), next.planar[c].begin(), next.planar[c].end());
    batch.lastStampAt = static_cast<std::int64_t>(frames) + next.lastStampAt;
    return true;
}

}  // namespace

void BackgroundDecoder::run() {
    // Decoded frames are small (about a thousand samples): they travel in
    // batches so the two threads rarely have to wake each other.
    DecodedAudio batch;
    try {
        for (;;) {
            if (queue_.stopped()) return;
            DecodedAudio block;
            if (!decoder_->read(block)) break;
            if (check_) {
                try {
                    check_(block);
                } catch (...) {
                    // The blocks before it still go to the reader first.
                    if (framesOf(batch) > 0) queue_.push(std::move(batch));
                    throw;
                }
            }
            if (merge(batch, block)) continue;
            if (framesOf(batch) > 0 && !queue_.push(std::move(batch))) return;
            batch = std::move(block);
        }
        if (framesOf(batch) > 0 && !queue_.push(std::move(batch))) return;
        queue_.end();
    } catch (...) {
        queue_.end(std::current_exception());
    }
}

bool BackgroundDecoder::read(DecodedAudio& block) { return queue_.pop(block); }

}  // namespace bc::media
