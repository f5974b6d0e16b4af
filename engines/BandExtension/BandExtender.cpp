/*
 * Re-synthesises 48 kHz audio by turning the input into log-mel frames, running them through a
 * network that predicts a spectrum per frame, and overlap-adding the inverse transforms. The
 * constructor checks the weights and copies the windows and the mel bank to host memory. After
 * that, process maps a sample range to frames, takes each block of 256 frames from the cache or
 * from computeBlock, and blends the frames into samples. MLX work runs under the shared MLX lock,
 * but the block cache and the counter are changed outside it, so calls to process on one extender
 * must not overlap.
 */
#include "engines/BandExtension/BandExtender.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <mutex>

#include <kissfft.hh>

#include <mlx/fft.h>
#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/ModelVault/ModelVault.h"

namespace bc {

namespace mx = mlx::core;

namespace {

constexpr int kHop = 512;
constexpr int kFrame = 2048;
// Half of kFrame - kHop, which centres each frame on its hop: frame k covers the samples 512k -
// 768 to 512k + 1279. The 1279 and 767 in process follow from this and must change with it.
constexpr int kPad = 768;
constexpr int kBlockFrames = 256;
constexpr std::size_t kMaxBlocks = 8;
constexpr int kBins = kFrame / 2 + 1;
constexpr int kMels = 80;

// Rounds towards minus infinity for a positive b, where plain division would round towards zero.
// floorDiv(-1, 512) is -1, and ceilDiv(-1279, 512) is -2.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

// Names and shapes of all arrays the network needs: 11 single ones and 9 for each of the 8 blocks,
// 83 in total. The constructor's error text repeats that number.
std::vector<std::pair<std::string, std::vector<int>>> weightTable() {
    std::vector<std::pair<std::string, std::vector<int>>> table = {
        {"feature_extractor.mel_spec.spectrogram.window", {2048}},
        {"feature_extractor.mel_spec.mel_scale.fb", {1025, 80}},
        {"backbone.embed.weight", {512, 7, 80}},
        {"backbone.embed.bias", {512}},
        {"backbone.norm.weight", {512}},
        {"backbone.norm.bias", {512}},
        {"backbone.final_layer_norm.weight", {512}},
        {"backbone.final_layer_norm.bias", {512}},
        {"head.out.weight", {2050, 512}},
        {"head.out.bias", {2050}},
        {"head.istft.window", {2048}},
    };
    for (int i = 0; i < 8; ++i) {
        const std::string p = "backbone.convnext." + std::to_string(i) + ".";
        table.push_back({p + "gamma", {512}});
        table.push_back({p + "dwconv.weight", {512, 7, 1}});
        table.push_back({p + "dwconv.bias", {512}});
        table.push_back({p + "norm.weight", {512}});
        table.push_back({p + "norm.bias", {512}});
        table.push_back({p + "pwconv1.weight", {1536, 512}});
        table.push_back({p + "pwconv1.bias", {1536}});
        table.push_back({p + "pwconv2.weight", {512, 1536}});
        table.push_back({p + "pwconv2.bias", {512}});
    }
    return table;
}

// Normalises over the last axis, the channels, so each frame is treated on its own. The 1e-6 keeps
// a frame with equal channels from dividing by zero.
mx::array layerNorm(const mx::array& x, const mx::array& weight, const mx::array& bias) {
    const mx::array mean = mx::mean(x, -1, true);
    const mx::array centred = mx::subtract(x, mean);
    const mx::array variance = mx::mean(mx::square(centred), -1, true);
    return mx::add(mx::multiply(mx::multiply(centred, mx::rsqrt(mx::add(variance, mx::array(1e-6f)))), weight), bias);
}

// Weights are stored as [outputs, inputs], so they are transposed for the product: [1, frames,
// 512] with a {1536, 512} weight gives [1, frames, 1536].
mx::array linear(const mx::array& x, const mx::array& weight, const mx::array& bias) {
    return mx::add(mx::matmul(x, mx::transpose(weight, {1, 0})), bias);
}

// Translates vault and MLX errors so that callers see only BandExtensionFailure for them. An
// absent file keeps its own kind, and every other such error counts as damaged weights.
std::unordered_map<std::string, mx::array> openWeights(const std::filesystem::path& file, std::string_view digest) {
    try {
        return ModelVault::loadArrays(file, digest);
    } catch (const ModelVaultFailure& failure) {
        if (failure.kind() == ModelVaultFailure::Kind::missing) throw BandExtensionFailure(BandExtensionFailure::Kind::missingFiles);
        throw BandExtensionFailure(BandExtensionFailure::Kind::damagedWeights, failure.detail());
    } catch (const mlxrt::MlxError& error) {
        throw BandExtensionFailure(BandExtensionFailure::Kind::damagedWeights, error.detail());
    }
}

}  // namespace

BandExtender::BandExtender(const std::filesystem::path& weights, std::string_view expectedDigest)
    : BandExtender(openWeights(weights, expectedDigest)) {}

BandExtender::BandExtender(std::unordered_map<std::string, mx::array> weights) : w_(std::move(weights)) {
    const auto table = weightTable();
    // Equal counts plus a hit for every table name leave no room for an unexpected extra array.
    if (w_.size() != table.size())
        throw BandExtensionFailure(BandExtensionFailure::Kind::damagedWeights,
                                   std::to_string(w_.size()) + " arrays instead of 83");
    for (const auto& [name, shape] : table) {
        const auto it = w_.find(name);
        // The type matters as much as the shape, because the windows and the mel bank are read
        // below through raw float pointers.
        if (it == w_.end() || it->second.shape() != mx::Shape(shape.begin(), shape.end()) || it->second.dtype() != mx::float32)
            throw BandExtensionFailure(BandExtensionFailure::Kind::damagedWeights, name);
    }
    mlxrt::withErrorScope("BandExtender", [&] {
        mlxrt::initialise();
        std::lock_guard lock(mlxrt::mlxLock());
        std::vector<mx::array> all;
        for (const auto& [name, value] : w_) all.push_back(value);
        // MLX arrays are lazy, so they must be evaluated before data() may be read. Doing it here
        // also keeps loading work out of the first block.
        mx::eval(all);
        const mx::array window = w_.at("head.istft.window");
        window_.assign(window.data<float>(), window.data<float>() + window.size());
        const mx::array analysis = w_.at("feature_extractor.mel_spec.spectrogram.window");
        analysisWindow_.assign(analysis.data<float>(), analysis.data<float>() + analysis.size());
        // The host code indexes the bank as rows of 80 values, which needs a dense row-major
        // layout. The copy is itself a lazy array and needs its own eval.
        const mx::array bank = mx::contiguous(w_.at("feature_extractor.mel_spec.mel_scale.fb"));
        mx::eval(bank);
        melBank_.assign(bank.data<float>(), bank.data<float>() + bank.size());
    });
}

// Maps features of shape [1, frames, 80] to complex spectra of shape [1, frames, 1025]. Every
// convolution has width 7 and padding 3, so the frame count stays the same. The result is still
// lazy, so the caller must evaluate it while holding the MLX lock.
mx::array BandExtender::network(const mx::array& features) const {
    mx::array x = mx::add(mx::conv1d(features, w("backbone.embed.weight"), 1, 3), w("backbone.embed.bias"));
    x = layerNorm(x, w("backbone.norm.weight"), w("backbone.norm.bias"));
    for (int i = 0; i < 8; ++i) {
        const std::string p = "backbone.convnext." + std::to_string(i) + ".";
        // With 512 groups each channel is filtered separately along time; the two linear layers
        // below mix the channels.
        mx::array y = mx::add(mx::conv1d(x, w(p + "dwconv.weight"), 1, 3, 1, 512), w(p + "dwconv.bias"));
        y = layerNorm(y, w(p + "norm.weight"), w(p + "norm.bias"));
        y = linear(y, w(p + "pwconv1.weight"), w(p + "pwconv1.bias"));
        // The exact GELU, y / 2 * (1 + erf(y / sqrt 2)): an input of 1 gives about 0.841.
        y = mx::multiply(mx::multiply(mx::array(0.5f), y),
                         mx::add(mx::array(1.0f), mx::erf(mx::divide(y, mx::array(1.4142135f)))));
        y = linear(y, w(p + "pwconv2.weight"), w(p + "pwconv2.bias"));
        x = mx::add(x, mx::multiply(w(p + "gamma"), y));
    }
    x = layerNorm(x, w("backbone.final_layer_norm.weight"), w("backbone.final_layer_norm.bias"));
    const mx::array h = linear(x, w("head.out.weight"), w("head.out.bias"));
    const int frames = h.shape(1);
    // The first 1025 outputs are log magnitudes and the other 1025 are phases in radians. The cap
    // at 1000 takes effect from an output of about 6.9 and stops the exponential from growing
    // without bound.
    const mx::array magnitude =
        mx::minimum(mx::exp(mx::slice(h, {0, 0, 0}, {1, frames, 1025})), mx::array(1000.0f));
    const mx::array phase = mx::slice(h, {0, 0, 1025}, {1, frames, 2050});
    return mx::add(mx::astype(mx::multiply(magnitude, mx::cos(phase)), mx::complex64),
                   mx::multiply(mx::astype(mx::multiply(magnitude, mx::sin(phase)), mx::complex64),
                                mx::array(mx::complex64_t(0, 1))));
}

// Returns the frames of block v as consecutive rows of 2048 windowed samples, not yet
// overlap-added. The last block may hold fewer than 256 rows. An empty result with
// reflectionTooShort set means the domain is too short to mirror at its start.
std::vector<float> BandExtender::computeBlock(std::int64_t v, std::int64_t frameCount, std::int64_t g48,
                                              const std::vector<float>& input, std::int64_t inputStart,
                                              bool& reflectionTooShort) {
    // Nine stacked convolutions of width 7 let a frame depend on 27 neighbours on each side, so
    // the context makes a block's result independent of where the blocks are cut. Away from the
    // ends, v = 1 computes frames 226 to 541 and keeps 256 to 511.
    const std::int64_t c0 = std::max<std::int64_t>(kBlockFrames * v - 30, 0);
    const std::int64_t c1 = std::min(std::min<std::int64_t>(kBlockFrames * v + kBlockFrames, frameCount) + 29, frameCount - 1);
    const std::int64_t segmentStart = std::int64_t(kHop) * c0 - kPad, segmentEnd = std::int64_t(kHop) * c1 + kFrame - kPad;
    // Mirroring sample -768 reads sample 768, so at least 769 samples must exist. Only block 0
    // reaches below zero.
    if (segmentStart < 0 && g48 < 769) {
        reflectionTooShort = true;
        return {};
    }
    std::vector<float> segment;
    segment.reserve(std::size_t(segmentEnd - segmentStart));
    for (std::int64_t s = segmentStart; s < segmentEnd; ++s) {
        std::int64_t at = s < 0 ? -s : s;
        // Mirrors around the last sample without repeating it: with g48 = 1000, sample 1000 reads
        // 998, just as sample -1 reads 1 at the other end.
        if (at >= g48) at = 2 * (g48 - 1) - at;
        const std::int64_t offset = at - inputStart;
        // The mirrored position must lie in the part of the domain the caller passed; failing here
        // prevents a read outside the vector.
        if (offset < 0 || offset >= std::int64_t(input.size()))
            throw BandExtensionFailure(BandExtensionFailure::Kind::invalidOutput, "input does not cover the block");
        segment.push_back(input[std::size_t(offset)]);
    }
    const int frames = int(c1 - c0 + 1);
    if (std::int64_t(segment.size()) != std::int64_t(kHop) * (frames - 1) + kFrame)
        throw BandExtensionFailure(BandExtensionFailure::Kind::invalidOutput);
    // Counts only blocks that reach the transform, so cache hits and domains too short to mirror
    // leave it unchanged.
    ++blocksComputed_;
    // The log-mel features on the host in double precision: a float32
    // transform leaves a rounding floor about 1e-9 below each frame's peak,
    // and the logarithm turns that floor into large errors in the quiet
    // mel bands.
    std::vector<float> logMel(std::size_t(frames) * kMels);
    // A plain bool array, because std::vector<bool> packs its bits and has no bool pointer to hand
    // to MLX.
    const std::unique_ptr<bool[]> silentFrames(new bool[std::size_t(frames)]);
    {
        const kissfft<double> fft(kFrame / 2, false);
        std::vector<double> frame(kFrame), magnitude(kBins), mel(kMels);
        std::vector<std::complex<double>> spectrum(kFrame / 2);
        for (int f = 0; f < frames; ++f) {
            for (int i = 0; i < kFrame; ++i)
                frame[std::size_t(i)] = double(segment[std::size_t(f) * kHop + std::size_t(i)]) * double(analysisWindow_[std::size_t(i)]);
            fft.transform_real(frame.data(), spectrum.data());
            // The real transform packs two purely real bins into entry 0: bin 0 in the real part
            // and bin 1024 in the imaginary part. They are unpacked here, and the loop below
            // covers bins 1 to 1023.
            magnitude[0] = std::fabs(spectrum[0].real());
            magnitude[kBins - 1] = std::fabs(spectrum[0].imag());
            double total = magnitude[0] + magnitude[kBins - 1];
            for (int k = 1; k < kBins - 1; ++k) total += magnitude[std::size_t(k)] = std::abs(spectrum[std::size_t(k)]);
            silentFrames[std::size_t(f)] = total == 0.0;
            std::fill(mel.begin(), mel.end(), 0.0);
            for (int k = 0; k < kBins; ++k) {
                const float* bank = melBank_.data() + std::size_t(k) * kMels;
                for (int m = 0; m < kMels; ++m) mel[std::size_t(m)] += magnitude[std::size_t(k)] * double(bank[m]);
            }
            // The floor of 1e-7 avoids the logarithm of zero; an empty band becomes about -16.1.
            for (int m = 0; m < kMels; ++m)
                logMel[std::size_t(f) * kMels + std::size_t(m)] = float(std::log(std::max(mel[std::size_t(m)], 1e-7)));
        }
    }
    std::vector<float> kept;
    mlxrt::withErrorScope("BandExtender.process", [&] {
        mlxrt::initialise();
        std::lock_guard lock(mlxrt::mlxLock());
        const mx::array features(logMel.begin(), {1, frames, kMels}, mx::float32);
        const mx::array silent(silentFrames.get(), {frames, 1}, mx::bool_);
        mx::array spectrum = mx::squeeze(network(features), 0);
        // The network can produce sound even for a frame of pure zeros, through its biases and the
        // neighbouring frames. Such frames are forced to silence; the [frames, 1] mask broadcasts
        // over all bins.
        spectrum = mx::where(silent, mx::array(mx::complex64_t(0, 0)), spectrum);
        const mx::array out = mx::multiply(mx::fft::irfft(spectrum, kFrame, -1), mx::reshape(w("head.istft.window"), {1, kFrame}));
        const std::int64_t first = kBlockFrames * v, last = std::min<std::int64_t>(kBlockFrames * v + kBlockFrames, frameCount);
        // Drops the context rows: for v = 1 the slice runs from row 30 up to, but not including,
        // row 286. The dense copy lets the rows be read in order through data().
        const mx::array block = mx::contiguous(mx::slice(out, {int(first - c0), 0}, {int(last - c0), kFrame}));
        mx::eval(block);
        kept.assign(block.data<float>(), block.data<float>() + block.size());
    });
    return kept;
}

std::vector<float> BandExtender::process(std::int64_t lo, std::int64_t hi, std::int64_t g48,
                                         const std::optional<std::string>& key, const std::vector<float>& input,
                                         std::int64_t inputStart) {
    const std::vector<float> zeros(static_cast<std::size_t>(std::max<std::int64_t>(hi - lo, 0)), 0.0f);
    // Less than one hop holds no frame, so the answer is silence of the requested length.
    if (g48 < kHop || lo == hi) return zeros;
    const std::int64_t frameCount = g48 / kHop;
    // The first and last frame that touch the range. For lo = 2000 and hi = 3000 these are frame
    // 2, which ends at 2303, and frame 7, which starts at 2816.
    const std::int64_t kFirst = std::max<std::int64_t>(ceilDiv(lo - 1279, kHop), 0);
    const std::int64_t kLast = std::min(floorDiv(hi + 767, kHop), frameCount - 1);
    if (kLast < kFirst) return zeros;
    std::vector<float> frames(static_cast<std::size_t>(kLast - kFirst + 1) * kFrame);
    // Copies the overlap of block v with the needed frames. Rows count from frame 256v in the
    // block but from kFirst in the destination.
    const auto copyFrames = [&](std::int64_t v, const std::vector<float>& block) {
        const std::int64_t first = std::max(kFirst, kBlockFrames * v);
        const std::int64_t last = std::min(kLast, kBlockFrames * v + kBlockFrames - 1);
        for (std::int64_t k = first; k <= last; ++k)
            std::copy_n(block.begin() + std::ptrdiff_t((k - kBlockFrames * v) * kFrame), kFrame,
                        frames.begin() + std::ptrdiff_t((k - kFirst) * kFrame));
    };
    for (std::int64_t v = kFirst / kBlockFrames; v <= kLast / kBlockFrames; ++v) {
        // The length is part of the key because it sets the frame count and the mirroring at the
        // end. The samples are not, so a caller must use a different key for different audio.
        const std::string cacheKey = key ? *key + "#" + std::to_string(g48) + "#" + std::to_string(v) : std::string();
        if (key) {
            if (const auto it = blocks_.find(cacheKey); it != blocks_.end()) {
                copyFrames(v, it->second);
                continue;
            }
        }
        bool tooShort = false;
        std::vector<float> block = computeBlock(v, frameCount, g48, input, inputStart, tooShort);
        if (tooShort) return zeros;
        // Must come before the cache insert below, which moves the block away.
        copyFrames(v, block);
        if (key) {
            blocks_.insert_or_assign(cacheKey, std::move(block));
            std::erase(blockOrder_, cacheKey);
            blockOrder_.push_back(cacheKey);
            // Evicts in order of computation: a cache hit does not move a block back in the queue.
            // The ninth block pushes out the oldest one.
            while (blockOrder_.size() > kMaxBlocks) {
                blocks_.erase(blockOrder_.front());
                blockOrder_.erase(blockOrder_.begin());
            }
        }
    }
    std::vector<float> out(static_cast<std::size_t>(hi - lo), 0.0f);
    for (std::int64_t l = lo; l < hi; ++l) {
        // Samples after the last whole hop stay zero: with g48 = 1300 there are 2 frames, and
        // output ends at sample 1023.
        if (l >= kHop * frameCount) continue;
        float sum = 0, envelope = 0;
        const std::int64_t first = std::max<std::int64_t>(ceilDiv(l - 1279, kHop), 0);
        const std::int64_t last = std::min(floorDiv(l + kPad, kHop), frameCount - 1);
        for (std::int64_t k = first; k <= last; ++k) {
            // Position of sample l within frame k, from 0 to 2047. Sample 2000 lies in frames 2 to
            // 5, at offset 1744 in frame 2 and 208 in frame 5.
            const std::int64_t offset = l + kPad - kHop * k;
            if (k >= kFirst && k <= kLast) sum += frames[std::size_t((k - kFirst) * kFrame + offset)];
            // The window was applied once in analysis and once in synthesis, so dividing by the
            // sum of squared windows restores the level, also near the ends where fewer than four
            // frames overlap. This assumes both windows are alike. The threshold below avoids
            // dividing by almost nothing.
            envelope += window_[std::size_t(offset)] * window_[std::size_t(offset)];
        }
        out[std::size_t(l - lo)] = envelope > 1e-11f ? sum / envelope : 0.0f;
    }
    return out;
}

}  // namespace bc
