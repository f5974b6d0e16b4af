/*
 * Renders a range of the cleaned recording with a margin on both sides that is processed and then
 * cut away. The order is high-pass, equaliser, gain curve, de-esser, compressor, then with finish
 * on the optional band low-pass, normalisation and limiter. Between the steps the block spans the
 * widened range, which each step works out again from start and end, so all steps of one render
 * must get the same two numbers.
 */
#include "Processing/Polish/PolishRenderer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Processing/Polish/FirCorrelator.h"
#include "Processing/Polish/PolishDSP.h"
#include "platform/concurrency/ComputePool.h"

namespace bc {

void bandLimit(PlanarAudio& block, double bandHz) {
    const std::vector<float> taps = PolishDSP::lowPassTaps(bandHz);
    for (auto& channel : block) {
        FirCorrelator filter(taps, PolishDSP::kLowPassTaps / 2);
        std::vector<float> filtered(channel.size());
        filter.apply(channel, filtered);
        channel.swap(filtered);
    }
}

PlanarAudio PolishRenderer::render(AudioBlockSource& source, std::int64_t start, std::int64_t end, bool finish) const {
    return renderRead(read(source, start, end), start, end, finish);
}

PlanarAudio PolishRenderer::read(AudioBlockSource& source, std::int64_t start, std::int64_t end) const {
    if (start < 0 || end < start || end > plan.frames)
        throw std::invalid_argument("PolishRenderer: range outside the plan");
    // For [200000, 250000) of a 260000-frame plan this reads 56000 to 260000: the full pre-roll,
    // but only 10000 frames after the range.
    return source.read(std::max<std::int64_t>(start - kPreRoll, 0), std::min(end + kPostRoll, plan.frames));
}

PlanarAudio PolishRenderer::renderRead(PlanarAudio block, std::int64_t start, std::int64_t end, bool finish) const {
    return finishShaped(shape(std::move(block), start, end), start, end, finish);
}

PlanarAudio PolishRenderer::shape(PlanarAudio block, std::int64_t start, std::int64_t end) const {
    if (start < 0 || end < start || end > plan.frames)
        throw std::invalid_argument("PolishRenderer: range outside the plan");
    // Must match the range in read() exactly, or the length check below fails.
    const std::int64_t r0 = std::max<std::int64_t>(start - kPreRoll, 0);
    const std::int64_t r1 = std::min(end + kPostRoll, plan.frames);
    const auto n = static_cast<std::size_t>(r1 - r0);
    for (auto& channel : block)
        if (channel.size() != n)
            throw std::runtime_error("PolishRenderer: the source returned a block of the wrong length");

    // The gains, then each channel's filters and gain side by side.
    const std::vector<float> gain =
        PolishDSP::applyGainCurve(plan.gainDB, PolishPlan::kGainFrame, r0, static_cast<std::int64_t>(n));
    // The gain curve is computed once and only read here; each task changes just its own channel.
    ComputePool::shared().parallelFor(block.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t c = begin; c < end; ++c) {
            std::vector<float>& channel = block[c];
            PolishDSP::highPassInPlace(channel, kHighPassHz);
            if (!plan.eqTaps.empty()) {
                // For 1023 taps this is 511, the centre tap. Aligned on it, the linear-phase
                // filter does not shift the audio against the gain curve applied next.
                FirCorrelator equaliser(plan.eqTaps, static_cast<int>(plan.eqTaps.size() / 2));
                std::vector<float> filtered(n);
                equaliser.apply(channel, filtered);
                channel.swap(filtered);
            }
            for (std::size_t i = 0; i < n; ++i) channel[i] *= gain[i];
        }
    });

    // The compressor's threshold is an absolute level, so it has to come after the gain curve has
    // evened out the speech. Normalisation comes later and does not move the threshold.
    block = PolishDSP::deEss(std::move(block), plan.deEss.frequency, plan.deEss.thresholdDB, plan.deEss.maxReductionDB);
    return PolishDSP::compress(std::move(block), plan.compressor.thresholdDB, plan.compressor.ratio,
                               plan.compressor.kneeDB, plan.compressor.mix);
}

PlanarAudio PolishRenderer::finishShaped(PlanarAudio block, std::int64_t start, std::int64_t end, bool finish) const {
    // The low-pass only serves the limiter, so it is skipped together with it.
    return finishBanded(finish ? banded(std::move(block)) : std::move(block), start, end, finish);
}

PlanarAudio PolishRenderer::banded(PlanarAudio shaped) const {
    if (bandHz > 0.0) bandLimit(shaped, bandHz);
    return shaped;
}

PlanarAudio PolishRenderer::finishBanded(PlanarAudio block, std::int64_t start, std::int64_t end, bool finish) const {
    if (start < 0 || end < start || end > plan.frames)
        throw std::invalid_argument("PolishRenderer: range outside the plan");
    const std::int64_t r0 = std::max<std::int64_t>(start - kPreRoll, 0);
    const std::int64_t r1 = std::min(end + kPostRoll, plan.frames);
    for (auto& channel : block)
        if (channel.size() != static_cast<std::size_t>(r1 - r0))
            throw std::invalid_argument("PolishRenderer: a shaped block of the wrong length");
    if (finish) {
        // A gain of +6 dB becomes a factor of about 2.
        const float normalisation = static_cast<float>(std::pow(10.0, plan.normalizationDB / 20.0));
        for (auto& channel : block)
            for (float& v : channel) v *= normalisation;
        // Limits after the gain, because the ceiling holds for the final level, and before the
        // cut, so the limiter has run through the pre-roll when the range begins.
        block = PolishDSP::limit(std::move(block), plan.ceilingDB, kLimiterRelease);
    }

    // Near the beginning the pre-roll is shorter: start 1000 gives an offset of 1000, start 200000
    // gives 144000.
    const auto offset = static_cast<std::ptrdiff_t>(start - r0);
    const auto count = static_cast<std::ptrdiff_t>(end - start);
    for (auto& channel : block) {
        if (offset > 0) channel.erase(channel.begin(), channel.begin() + offset);
        // Drops the post-roll; the block reaches at least to end, so this never pads.
        channel.resize(static_cast<std::size_t>(count));
    }
    return block;
}

}  // namespace bc
