#include "engines/DeepFilter/DeepFilterNet3.h"

#include <algorithm>
#include <functional>
#include <array>
#include <cmath>
#include <mutex>
#include <numbers>
#include <optional>

#include <mlx/fft.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/Runtime/MlxRuntime.h"
#include "engines/Runtime/PooledProducts.h"
#include "platform/concurrency/ComputePool.h"

namespace bc {

namespace {

namespace mx = mlx::core;

constexpr int kEmbedding = 512;
constexpr float kAlpha = 0.99f;
constexpr int kBlockFrames = 128;

std::vector<float> vorbisWindow() {
    std::vector<float> window(DeepFilterNet3::frameLength);
    const double half = DeepFilterNet3::frameLength / 2;
    for (int i = 0; i < DeepFilterNet3::frameLength; ++i) {
        const double a = std::sin(std::numbers::pi / 2 * (i + 0.5) / half);
        window[i] = static_cast<float>(std::sin(std::numbers::pi / 2 * a * a));
    }
    return window;
}

// Evaluates the arrays under the process-wide lock, in the error scope.
void evaluate(std::string_view operation, std::vector<mx::array> arrays) {
    mlxrt::withErrorScope(operation, [&] {
        std::lock_guard lock(mlxrt::mlxLock());
        mx::eval(arrays);
    });
}

std::vector<float> hostFloats(const mx::array& evaluated) {
    std::lock_guard lock(mlxrt::mlxLock());
    mx::array contiguous = mx::contiguous(evaluated);
    mx::eval(contiguous);
    return std::vector<float>(contiguous.data<float>(), contiguous.data<float>() + contiguous.size());
}

// Rows [begin, end) of a 2-D array.
mx::array rows(const mx::array& a, int begin, int end) { return mx::slice(a, {begin, 0}, {end, a.shape(1)}); }
// Frames [begin, end) of a [1, T, F, C] feature map.
mx::array frames(const mx::array& a, int begin, int end) {
    return mx::slice(a, {0, begin, 0, 0}, {1, end, a.shape(2), a.shape(3)});
}

}  // namespace

DeepFilterNet3::DeepFilterNet3(const dfn::WeightMap& weights, int slabFrames)
    : DeepFilterNet3(dfn::WeightReader(weights), slabFrames) {}

DeepFilterNet3::DeepFilterNet3(dfn::WeightReader&& reader, int slabFrames)
    : window_((mlxrt::initialise(), vorbisWindow())),
      windowArray_(window_.data(), {frameLength}, mx::float32),
      erbFilter_(reader.array("erb_fb", {bins, erbBands})),
      erbInverse_(reader.array("mask.erb_inv_fb", {erbBands, bins})),
      encoder_(dfn::Encoder::make(reader)),
      erbDecoder_(dfn::ERBDecoder::make(reader)),
      dfDecoder_(dfn::DFDecoder::make(reader)),
      wnorm_(1.0f / static_cast<float>(frameLength)),
      slabFrames_(std::max(slabFrames, minimumSlabFrames)) {
    evaluate("DeepFilterNet3.init", reader.prepared());
}

std::vector<float> DeepFilterNet3::process(std::span<const float> samples, const CancellationCheck& check) const {
    const std::span<const float> channels[] = {samples};
    return std::move(processChannels(channels, check).front());
}

// One channel between the stages.
struct DeepFilterNet3::Channel {
    std::span<const float> samples;
    int F = 0;
    std::optional<mx::array> xr, xi, lr, li, erbInput, spectrumInput, maskEmbedding, filterOutput;
    dfn::HostRows embedding;
};

void DeepFilterNet3::analyse(Channel& channel, const CancellationCheck& check) const {
    const int n = static_cast<int>(channel.samples.size());
    const int F = (n + hop) / hop + 1;
    channel.F = F;

    // Analysis: windowed frames of the padded signal, spectrum, ERB levels.
    std::vector<float> padded(static_cast<std::size_t>(n) + hop + frameLength, 0.0f);
    std::copy(channel.samples.begin(), channel.samples.end(), padded.begin() + hop);
    const auto analysis = mlxrt::withErrorScope("DeepFilterNet3.analysis", [&] {
        const mx::array signal(padded.data(), {static_cast<int>(padded.size())}, mx::float32);
        const mx::array framed = mx::as_strided(signal, {F, frameLength}, {hop, 1}, 0);
        // wnorm is applied with the window: scaling the complex result would
        // take a far slower complex product.
        const mx::array spectrum = mx::fft::rfft(framed * (windowArray_ * wnorm_), frameLength, -1);
        mx::array xr = mx::real(spectrum), xi = mx::imag(spectrum);
        mx::array levels = mx::log10(mlxrt::pooledMatmul(xr * xr + xi * xi, erbFilter_) + 1e-10f) * 10.0f;
        mx::array lr = mx::slice(xr, {0, 0}, {F, filterBins});
        mx::array li = mx::slice(xi, {0, 0}, {F, filterBins});
        std::lock_guard lock(mlxrt::mlxLock());
        mx::eval({xr, xi, levels, lr, li});
        return std::array<mx::array, 5>{xr, xi, levels, lr, li};
    });
    channel.xr = analysis[0];
    channel.xi = analysis[1];
    channel.lr = analysis[3];
    channel.li = analysis[4];
    check();

    // Features with running normalisation, shifted two frames earlier.
    const std::vector<float> levels = hostFloats(analysis[2]);
    const std::vector<float> lowReal = hostFloats(analysis[3]), lowImag = hostFloats(analysis[4]);
    std::vector<float> erbFeatures(static_cast<std::size_t>(F) * erbBands, 0.0f);
    std::vector<float> spectrumFeatures(static_cast<std::size_t>(F) * filterBins * 2, 0.0f);
    {
        const float rest = 1.0f - kAlpha;
        std::vector<float> s(erbBands), u(filterBins);
        for (int b = 0; b < erbBands; ++b) s[b] = -60.0f + static_cast<float>(b) * (-30.0f / 31.0f);
        for (int k = 0; k < filterBins; ++k) u[k] = 0.001f + static_cast<float>(k) * (-0.0009f / 95.0f);
        for (int t = 0; t < F; ++t) {
            const int slot = t - lookahead;  // the look-ahead shift
            for (int b = 0; b < erbBands; ++b) {
                const float e = levels[static_cast<std::size_t>(t) * erbBands + b];
                s[b] = e * rest + s[b] * kAlpha;
                if (slot >= 0) erbFeatures[static_cast<std::size_t>(slot) * erbBands + b] = (e - s[b]) / 40.0f;
            }
            for (int k = 0; k < filterBins; ++k) {
                const std::size_t at = static_cast<std::size_t>(t) * filterBins + k;
                const float re = lowReal[at], im = lowImag[at];
                u[k] = std::sqrt(re * re + im * im) * rest + u[k] * kAlpha;
                if (slot >= 0) {
                    const float root = std::sqrt(u[k]);
                    const std::size_t out = (static_cast<std::size_t>(slot) * filterBins + k) * 2;
                    spectrumFeatures[out] = re / root;
                    spectrumFeatures[out + 1] = im / root;
                }
            }
        }
    }
    channel.erbInput = mx::array(erbFeatures.data(), {1, F, erbBands, 1}, mx::float32);
    channel.spectrumInput = mx::array(spectrumFeatures.data(), {1, F, filterBins, 2}, mx::float32);
}

// Slabs of `slabFrames_` frames (the cancellation grain), each computed in
// blocks of at most kBlockFrames frames so that the intermediate feature
// maps stay in the processor's caches; every block reads eight frames of
// context before it, so neither length changes the result.
std::vector<std::vector<DeepFilterNet3::Block>> DeepFilterNet3::slabsOf(int F) const {
    std::vector<std::vector<Block>> slabs;
    for (int s = 0; s < F; s += slabFrames_) {
        std::vector<Block> blocks;
        const int slabEnd = std::min(s + slabFrames_, F);
        for (int b = s; b < slabEnd; b += kBlockFrames)
            blocks.push_back({std::max(b - contextFrames, 0), b, std::min(b + kBlockFrames, slabEnd)});
        slabs.push_back(std::move(blocks));
    }
    return slabs;
}

void DeepFilterNet3::embed(Channel& channel, const CancellationCheck& check) const {
    // First pass: the embedding of every frame.
    channel.embedding.assign(static_cast<std::size_t>(channel.F) * kEmbedding, 0.0f);
    for (const auto& slab : slabsOf(channel.F)) {
        for (const Block& block : slab) {
            mx::array own = mlxrt::withErrorScope("DeepFilterNet3.embedding", [&] {
                const mx::array embedding = encoder_.forward(frames(*channel.erbInput, block.context, block.end),
                                                             frames(*channel.spectrumInput, block.context, block.end))
                                                .embedding;
                return rows(embedding, block.start - block.context, embedding.shape(0));
            });
            evaluate("DeepFilterNet3.embedding", {own});
            const std::vector<float> values = hostFloats(own);
            std::copy(values.begin(), values.end(),
                      channel.embedding.begin() + static_cast<std::ptrdiff_t>(block.start) * kEmbedding);
        }
        check();
    }
}

void DeepFilterNet3::recur(std::span<Channel*> group, const CancellationCheck& check) const {
    // Recurrent stage over whole channels, on the host: the channels of one
    // length advance together, and the two decoders' stacks run side by side.
    const int F = group.front()->F;
    std::vector<dfn::HostRows> embeddings;
    for (Channel* channel : group) embeddings.push_back(std::move(channel->embedding));
    const std::vector<dfn::HostRows> encoded = encoder_.gru.forward(embeddings, F, check);
    embeddings.clear();
    std::vector<dfn::HostRows> masks, filterHidden;
    dfn::SharedCheck shared(check);
    ComputePool::shared().parallelFor(2, 1, [&](std::size_t begin, std::size_t) {
        if (begin == 0) {
            masks = erbDecoder_.gru.forward(encoded, F, std::ref(shared));
        } else {
            filterHidden = dfDecoder_.gru.forward(encoded, F, std::ref(shared));
        }
    });
    for (std::size_t c = 0; c < group.size(); ++c) {
        Channel& channel = *group[c];
        mlxrt::withErrorScope("DeepFilterNet3.recurrent", [&] {
            const mx::array e(encoded[c].data(), {F, kEmbedding}, mx::float32);
            const mx::array hidden(filterHidden[c].data(), {F, dfn::GRULayer::size}, mx::float32);
            channel.maskEmbedding = mx::array(masks[c].data(), {F, kEmbedding}, mx::float32);
            channel.filterOutput = mx::tanh(dfDecoder_.output.forward(hidden + dfDecoder_.skip.forward(e)));
        });
        evaluate("DeepFilterNet3.recurrent", {*channel.maskEmbedding, *channel.filterOutput});
    }
}

std::vector<float> DeepFilterNet3::synthesise(Channel& channel, const CancellationCheck& check) const {
    // Second pass: mask, deep filter and overlap-add synthesis.
    const int n = static_cast<int>(channel.samples.size());
    const int F = channel.F;
    const mx::array& xr = *channel.xr;
    const mx::array& xi = *channel.xi;
    const mx::array& maskEmbedding = *channel.maskEmbedding;
    const mx::array& filterOutput = *channel.filterOutput;
    std::vector<float> output(static_cast<std::size_t>(F + 1) * hop, 0.0f);
    const mx::array paddedLowReal = dfn::padAxis(*channel.lr, 0, lookahead, lookahead);
    const mx::array paddedLowImag = dfn::padAxis(*channel.li, 0, lookahead, lookahead);
    const auto synthesiseBlock = [&](const Block& block) {
        const int m = block.end - block.start;
        return mlxrt::withErrorScope("DeepFilterNet3.synthesis", [&] {
            const dfn::EncoderOutput encoded = encoder_.forward(frames(*channel.erbInput, block.context, block.end),
                                                                frames(*channel.spectrumInput, block.context, block.end));
            const int skip = block.start - block.context;
            const auto own = [&](const mx::array& e) { return frames(e, skip, e.shape(1)); };
            const mx::array mask = erbDecoder_.forward(own(encoded.e0), own(encoded.e1), own(encoded.e2),
                                                       own(encoded.e3), rows(maskEmbedding, block.start, block.end));
            const mx::array gains = mlxrt::pooledMatmul(mask, erbInverse_);  // [m, 481]
            const mx::array taps = dfDecoder_.forward(encoded.c0, rows(filterOutput, block.start, block.end));

            const auto upper = [&](const mx::array& part) {
                return mx::slice(part, {block.start, filterBins}, {block.end, bins});
            };
            const mx::array upperGains = mx::slice(gains, {0, filterBins}, {m, bins});
            const mx::array upperReal = upper(xr) * upperGains;
            const mx::array upperImag = upper(xi) * upperGains;

            // The deep filter: a complex product (no conjugation) of each tap
            // with the spectrum two frames back to two frames ahead.
            std::optional<mx::array> lowerReal, lowerImag;
            for (int i = 0; i < filterOrder; ++i) {
                const mx::array pr = rows(paddedLowReal, block.start + i, block.end + i);
                const mx::array pi = rows(paddedLowImag, block.start + i, block.end + i);
                const mx::array wr = mx::reshape(mx::slice(taps, {0, 0, i, 0}, {m, filterBins, i + 1, 1}), {m, filterBins});
                const mx::array wi = mx::reshape(mx::slice(taps, {0, 0, i, 1}, {m, filterBins, i + 1, 2}), {m, filterBins});
                mx::array re = pr * wr - pi * wi;
                mx::array im = pr * wi + pi * wr;
                lowerReal = lowerReal ? *lowerReal + re : re;
                lowerImag = lowerImag ? *lowerImag + im : im;
            }
            const mx::array real = mx::concatenate({*lowerReal, upperReal}, 1);
            const mx::array imag = mx::concatenate({*lowerImag, upperImag}, 1);
            // Interleaved (real, imaginary) pairs are the complex layout; a
            // complex product would be far slower on this backend.
            const mx::array spectrum = mx::reshape(mx::view(mx::stack({real, imag}, -1), mx::complex64), {m, bins});
            // The inverse transform is linear: 1 / wnorm is applied with the window.
            return hostFloats(mx::fft::irfft(spectrum, frameLength, -1) * (windowArray_ / wnorm_));
        });
    };
    for (const auto& slab : slabsOf(F)) {
        for (const Block& block : slab) {
            const std::vector<float> framesOut = synthesiseBlock(block);
            for (int j = 0; j < block.end - block.start; ++j) {
                float* into = output.data() + static_cast<std::size_t>(block.start + j) * hop;
                const float* from = framesOut.data() + static_cast<std::size_t>(j) * frameLength;
                for (int k = 0; k < frameLength; ++k) into[k] += from[k];
            }
        }
        check();
    }
    std::vector<float> result(output.begin() + hop, output.begin() + hop + n);
    if (!std::all_of(result.begin(), result.end(), [](float v) { return std::isfinite(v); }))
        throw DeepFilterFailure::nonFiniteOutput();
    return result;
}

std::vector<std::vector<float>> DeepFilterNet3::processChannels(std::span<const std::span<const float>> samples,
                                                                const CancellationCheck& check) const {
    std::vector<Channel> channels(samples.size());
    std::vector<std::vector<float>> results(samples.size());
    for (std::size_t c = 0; c < samples.size(); ++c) {
        channels[c].samples = samples[c];
        if (samples[c].empty()) continue;
        analyse(channels[c], check);
        embed(channels[c], check);
    }
    // Channels of equal length share the recurrent products.
    std::vector<bool> done(samples.size(), false);
    for (std::size_t c = 0; c < samples.size(); ++c) {
        if (samples[c].empty() || done[c]) continue;
        std::vector<Channel*> group;
        for (std::size_t d = c; d < samples.size(); ++d) {
            if (!done[d] && !samples[d].empty() && channels[d].F == channels[c].F) {
                group.push_back(&channels[d]);
                done[d] = true;
            }
        }
        recur(group, check);
    }
    if (std::any_of(samples.begin(), samples.end(), [](std::span<const float> s) { return !s.empty(); })) check();
    for (std::size_t c = 0; c < samples.size(); ++c) {
        if (samples[c].empty()) continue;
        results[c] = synthesise(channels[c], check);
        channels[c] = Channel{};
    }
    return results;
}

}  // namespace bc
