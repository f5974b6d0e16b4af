#pragma once
// Runs an AudioStreamDecoder on a thread of its own, a few blocks ahead of
// the reader, so decoding overlaps with the reader's resampling and writing.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/media/AudioStreamDecoder.h"

namespace bc::media {

class BackgroundDecoder {
public:
    // `check` sees every decoded block on the decoding thread, while it is
    // fresh in that core's cache; what it throws ends the decoding as a
    // decoding failure does (read() rethrows it after the blocks before).
    using Check = std::function<void(const DecodedAudio&)>;
    explicit BackgroundDecoder(std::unique_ptr<AudioStreamDecoder> decoder, Check check = {});
    // Stops the decoding thread; blocks not yet read are dropped.
    ~BackgroundDecoder();
    BackgroundDecoder(const BackgroundDecoder&) = delete;
    BackgroundDecoder& operator=(const BackgroundDecoder&) = delete;

    int channels() const { return decoder_->channels(); }
    double sampleRate() const { return decoder_->sampleRate(); }
    // As AudioStreamDecoder::read; a decoding failure is rethrown here.
    bool read(DecodedAudio& block);

private:
    void run();

    std::unique_ptr<AudioStreamDecoder> decoder_;
    Check check_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<DecodedAudio> ready_;
    std::exception_ptr failure_;
    bool ended_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace bc::media
