#include "platform/media/Resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

#include "platform/errors/Failure.h"

namespace bc::media {

struct Resampler::State {
    soxr_t soxr = nullptr;
    double ratio = 1.0;
    int channels = 0;
    std::int64_t input = 0;
    std::int64_t output = 0;
    bool finished = false;

    ~State() {
        if (soxr) soxr_delete(soxr);
    }

    std::int64_t expectedTotal() const { return std::llround(static_cast<double>(input) * ratio); }

    std::vector<std::vector<float>> run(const std::vector<std::span<const float>>* planar) {
        const std::size_t inFrames = planar ? (planar->empty() ? 0 : planar->front().size()) : 0;
        std::vector<const float*> in(static_cast<std::size_t>(channels), nullptr);
        if (planar)
            for (int c = 0; c < channels; ++c) in[static_cast<std::size_t>(c)] = (*planar)[static_cast<std::size_t>(c)].data();
        std::vector<std::vector<float>> result(static_cast<std::size_t>(channels));
        const std::size_t room = static_cast<std::size_t>(std::ceil(static_cast<double>(inFrames) * ratio)) + 4096;
        std::vector<std::vector<float>> buffers(static_cast<std::size_t>(channels), std::vector<float>(room));
        std::vector<float*> out(static_cast<std::size_t>(channels));
        std::size_t consumedTotal = 0;
        for (;;) {
            for (int c = 0; c < channels; ++c) out[static_cast<std::size_t>(c)] = buffers[static_cast<std::size_t>(c)].data();
            std::size_t consumed = 0, produced = 0;
            std::vector<const float*> position(in);
            for (auto& p : position)
                if (p) p += consumedTotal;
            soxr_error_t error = soxr_process(soxr, planar ? static_cast<soxr_in_t>(position.data()) : nullptr,
                                              inFrames - consumedTotal, planar ? &consumed : nullptr,
                                              static_cast<soxr_out_t>(out.data()), room, &produced);
            if (error) throw Failure(std::string("resample audio: ") + error);
            consumedTotal += consumed;
            for (int c = 0; c < channels; ++c)
                result[static_cast<std::size_t>(c)].insert(result[static_cast<std::size_t>(c)].end(),
                                                           buffers[static_cast<std::size_t>(c)].begin(),
                                                           buffers[static_cast<std::size_t>(c)].begin() + static_cast<std::ptrdiff_t>(produced));
            if (planar ? (consumedTotal >= inFrames && produced < room) : produced == 0) break;
        }
        input += static_cast<std::int64_t>(inFrames);
        return result;
    }

    // Keeps the running output at the exact total the input length implies.
    void clamp(std::vector<std::vector<float>>& block, bool atEnd) {
        const std::int64_t limit = expectedTotal();
        std::int64_t count = block.empty() ? 0 : static_cast<std::int64_t>(block.front().size());
        if (output + count > limit) count = std::max<std::int64_t>(0, limit - output);
        if (atEnd && output + count < limit) count = limit - output;
        for (auto& channel : block) channel.resize(static_cast<std::size_t>(count), 0.0f);
        output += count;
    }
};

Resampler::Resampler(double inputRate, double outputRate, int channels) : state_(std::make_unique<State>()) {
    if (!(inputRate > 0) || !(outputRate > 0) || channels < 1) throw Failure("resample audio: invalid rates or channels");
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    state_->soxr = soxr_create(inputRate, outputRate, static_cast<unsigned>(channels), &error, &io, &quality, nullptr);
    if (error || !state_->soxr) throw Failure(std::string("resample audio: ") + (error ? error : "cannot create"));
    state_->ratio = outputRate / inputRate;
    state_->channels = channels;
}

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
    state_->finished = true;
    state_->clamp(block, true);
    return block;
}

std::int64_t Resampler::inputFrames() const { return state_->input; }
std::int64_t Resampler::outputFrames() const { return state_->output; }

}  // namespace bc::media
