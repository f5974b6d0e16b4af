#include "platform/media/BackgroundDecoder.h"

namespace bc::media {

namespace {
constexpr std::size_t kAhead = 16;  // blocks (a compressed frame each, so well under a second)
}

BackgroundDecoder::BackgroundDecoder(std::unique_ptr<AudioStreamDecoder> decoder)
    : decoder_(std::move(decoder)), thread_([this] { run(); }) {}

BackgroundDecoder::~BackgroundDecoder() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BackgroundDecoder::run() {
    try {
        for (;;) {
            DecodedAudio block;
            const bool more = decoder_->read(block);
            std::unique_lock lock(mutex_);
            if (!more) {
                ended_ = true;
                break;
            }
            changed_.wait(lock, [&] { return stopping_ || ready_.size() < kAhead; });
            if (stopping_) return;
            ready_.push_back(std::move(block));
            changed_.notify_all();
            if (stopping_) return;
        }
    } catch (...) {
        std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
        ended_ = true;
    }
    changed_.notify_all();
}

bool BackgroundDecoder::read(DecodedAudio& block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !ready_.empty() || ended_; });
    if (!ready_.empty()) {
        block = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return true;
    }
    if (failure_) std::rethrow_exception(failure_);
    return false;
}

}  // namespace bc::media
