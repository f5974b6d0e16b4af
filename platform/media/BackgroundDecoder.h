#pragma once
// Runs an AudioStreamDecoder on a thread of its own, a few blocks ahead of
// the reader, so decoding overlaps with the reader's resampling and writing.

#include <functional>
#include <memory>
#include <thread>

#include "platform/media/AudioStreamDecoder.h"
#include "platform/media/BlockQueue.h"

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
    bool clockMayJump() const { return decoder_->clockMayJump(); }
    bool clockIsExact() const { return decoder_->clockIsExact(); }
    std::optional<double> exactTolerance() const { return decoder_->exactTolerance(); }
    std::vector<StampRun> othersRun() const { return decoder_->othersRun(); }
    // As AudioStreamDecoder::read; a decoding failure is rethrown here.
    bool read(DecodedAudio& block);
    // As AudioStreamDecoder::endedShort, once read() has returned false.
    bool endedShort() const { return decoder_->endedShort(); }

private:
    void run();

    std::unique_ptr<AudioStreamDecoder> decoder_;
    Check check_;
    // Batches of up to 16,384 frames, a few ahead of the reader.
    BlockQueue<DecodedAudio> queue_{4};
    std::thread thread_;
};

}  // namespace bc::media
