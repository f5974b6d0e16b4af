/*
 * Converts planar float audio between sample rates with one soxr converter per channel. Each block
 * runs through the converters and is then fitted to running frame counts, so the output's length
 * follows from the input's. Blocks must come in stream order, as the converters carry filter state
 * from one to the next; finish() drains them, and process() throws after that.
 */
#include "platform/media/Resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "platform/concurrency/ComputePool.h"
#include "platform/errors/Failure.h"

namespace bc::media {

namespace {

// One channel's converter. soxr converts the channels of a stream each on
// its own, so one converter per channel gives the samples one for all
// channels gives, and lets the channels run side by side.
class ChannelResampler {
public:
    ChannelResampler(double inputRate, double outputRate) {
        // With the split layout soxr_process takes an array of channel pointers; for one channel
        // the address of a single pointer serves.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, nullptr);
        if (error || !soxr_) throw Failure(std::string("resample audio: ") + (error ? error : "cannot create"));
        ratio_ = outputRate / inputRate;
    }
    ~ChannelResampler() {
        if (soxr_) soxr_delete(soxr_);
    }
    ChannelResampler(const ChannelResampler&) = delete;
    ChannelResampler& operator=(const ChannelResampler&) = delete;

    // All the output `input` (none: the end of the stream) lets out, written
    // straight into `result`.
    void run(const float* input, std::size_t inFrames, std::vector<float>& result) {
        // 1024 frames from 44100 to 48000 Hz get ceil(1114.56) + 4096 = 5211 frames of room. When
        // draining, inFrames is 0 and each pass has room for 4096.
        const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(inFrames) * ratio_)) + 4096;
        result.clear();
        std::size_t consumedTotal = 0;
        for (;;) {
            const std::size_t filled = result.size();
            result.resize(filled + room);
            const float* in = input ? input + consumedTotal : nullptr;
            // Taken anew on each pass, since the resize may have moved the buffer.
            float* out = result.data() + filled;
            std::size_t consumed = 0, produced = 0;
            const soxr_error_t error = soxr_process(soxr_, input ? static_cast<soxr_in_t>(&in) : nullptr, inFrames - consumedTotal,
                                                    input ? &consumed : nullptr, static_cast<soxr_out_t>(&out), room, &produced);
            result.resize(filled + (error ? 0 : produced));
            if (error) throw Failure(std::string("resample audio: ") + error);
            consumedTotal += consumed;
            // A full output buffer may mean that soxr has more waiting, so with input the loop
            // also needs a pass that leaves room to spare. When draining, a pass that yields
            // nothing shows the filter is empty.
            if (input ? (consumedTotal >= inFrames && produced < room) : produced == 0) break;
        }
    }

private:
    soxr_t soxr_ = nullptr;
    double ratio_ = 1.0;
};

}  // namespace

struct Resampler::State {
    std::vector<std::unique_ptr<ChannelResampler>> channelResamplers;
    double ratio = 1.0;
    int channels = 0;
    std::int64_t input = 0;
    std::int64_t output = 0;
    bool finished = false;

    // Rounded from the whole input, so that rounding errors don't add up over blocks: at 44100 to
    // 48000 Hz, 1024 frames imply 1115 and 2048 imply 2229, not 2230.
    std::int64_t expectedTotal() const { return std::llround(static_cast<double>(input) * ratio); }

    std::vector<std::vector<float>> run(const std::vector<std::span<const float>>* planar) {
        const std::size_t inFrames = planar ? (planar->empty() ? 0 : planar->front().size()) : 0;
        std::vector<std::vector<float>> result(static_cast<std::size_t>(channels));
        // Touches just channel c's converter and its slot in the presized `result`, so channels
        // can run at once without a lock.
        const auto one = [&](std::size_t c) {
            channelResamplers[c]->run(planar ? (*planar)[c].data() : nullptr, inFrames, result[c]);
        };
        if (channels == 1) {
            one(0);
        } else {
            ComputePool::shared().parallelFor(static_cast<std::size_t>(channels), 1, [&](std::size_t begin, std::size_t end) {
                for (std::size_t c = begin; c < end; ++c) one(c);
            });
        }
        // clamp() measures the first channel and applies that count to all of them.
        for (const auto& channel : result)
            if (channel.size() != result.front().size()) throw Failure("resample audio: the channels came out of step");
        input += static_cast<std::int64_t>(inFrames);
        return result;
    }

    // Keeps the running output at the exact total the input length implies.
    void clamp(std::vector<std::vector<float>>& block, bool atEnd) {
        const std::int64_t limit = expectedTotal();
        std::int64_t count = block.empty() ? 0 : static_cast<std::int64_t>(block.front().size());
        if (output + count > limit) count = std::max<std::int64_t>(0, limit - output);
        // A shortfall is filled with zeros only at the end; before that the filter still holds
        // those frames. With a limit of 500 and 480 already out, a last block of 30 is cut to 20,
        // and one of 15 gets 5 zeros.
        if (atEnd && output + count < limit) count = limit - output;
        for (auto& channel : block) channel.resize(static_cast<std::size_t>(count), 0.0f);
        output += count;
    }
};

Resampler::Resampler(double inputRate, double outputRate, int channels) : state_(std::make_unique<State>()) {
    // Written as negations so that a NaN rate is refused too.
    if (!(inputRate > 0) || !(outputRate > 0) || channels < 1) throw Failure("resample audio: invalid rates or channels");
    for (int c = 0; c < channels; ++c) state_->channelResamplers.push_back(std::make_unique<ChannelResampler>(inputRate, outputRate));
    state_->ratio = outputRate / inputRate;
    state_->channels = channels;
}

// Defaulted here, where State is complete, as unique_ptr needs to delete it.
Resampler::~Resampler() = default;
Resampler::Resampler(Resampler&&) noexcept = default;
Resampler& Resampler::operator=(Resampler&&) noexcept = default;

std::vector<std::vector<float>> Resampler::process(const std::vector<std::span<const float>>& planar) {
    if (state_->finished) throw Failure("resample audio: the stream is already finished");
    if (static_cast<int>(planar.size()) != state_->channels) throw Failure("resample audio: wrong channel count");
    for (const auto& channel : planar)
        if (channel.size() != planar.front().size()) throw Failure("resample audio: channels differ in length");
    auto block = state_->run(&planar);
    state_->clamp(block, false);
    return block;
}

std::vector<std::vector<float>> Resampler::finish() {
    if (state_->finished) return std::vector<std::vector<float>>(static_cast<std::size_t>(state_->channels));
    auto block = state_->run(nullptr);
    // Set once the drain has succeeded; later calls then return empty channels.
    state_->finished = true;
    state_->clamp(block, true);
    return block;
}

std::int64_t Resampler::inputFrames() const { return state_->input; }
std::int64_t Resampler::outputFrames() const { return state_->output; }

}  // namespace bc::media
