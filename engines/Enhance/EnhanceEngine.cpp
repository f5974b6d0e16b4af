/*
 * Turns a range of a signal into enhanced samples with two models: the encoder makes 1,024 values
 * per token, and the decoder turns windows of 68 tokens into samples, 960 to a token. process()
 * drives a range: it needs the result of analyze() for the same signal, asks encode() for the
 * tokens of a decoder window and passes them to decode(). Both models run through predict(), which
 * holds the MLX lock during inference and reloads a model that fails, so a call can change the
 * engine's state. The encoder cache lives for one process() call.
 */
#include "engines/Enhance/EnhanceEngine.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include <fmt/format.h>
#include <mlx/ops.h>

#include "engines/CompiledModels/CompiledGraphCache.h"
#include "engines/Enhance/EnhanceFailure.h"
#include "engines/ExceptionCatcher/ExceptionCatcher.h"
#include "engines/ExceptionCatcher/ModelRuntimeException.h"
#include "engines/HostRuntime/MlxRuntime.h"
#include "platform/log/Log.h"

namespace bc {
namespace {

namespace mx = mlx::core;
using modelrt::ComputeUnits;
using modelrt::ElementType;

constexpr std::int64_t kEncoderTokens = 300;
constexpr std::int64_t kEncoderHop = 150;
constexpr std::int64_t kValues = 1024;
constexpr std::int64_t kDecoderTokens = 68;
constexpr std::int64_t kDecoderHop = 44;
// A full decoder window is 12 tokens of left context, 44 kept tokens and 12 of right context, 68
// in all, so these three constants have to change together.
constexpr std::int64_t kLeftContext = 12;
// This is 26 samples short of 68 × 960 = 65,280; decode() makes up the difference.
constexpr std::int64_t kDecoderSamples = 65'254;
constexpr std::int64_t kTokenSamples = 960;
// Signal sample s is taken from position s + 350 of the decoded tokens, so process() shifts both
// ends of a range by it.
constexpr std::int64_t kDelay = 350;
constexpr std::int64_t kEncoderResult = kEncoderTokens * kValues;  // 307,200
constexpr std::string_view kSubsystem = "com.brindlecoveapp.enhance";
constexpr std::string_view kCategory = "engine";

const char* nameOf(EnhanceEngine::Part part) { return part == EnhanceEngine::Part::encoder ? "encoder" : "decoder"; }

void removeIncompleteGraphs() {
    const int removed = CompiledGraphCache::removeIncomplete();
    if (removed > 0)
        log(LogLevel::notice, kSubsystem, kCategory, fmt::format("Removed {} incomplete compiled graph(s)", removed));
}

std::int64_t elementCount(const std::vector<std::int64_t>& shape) {
    std::int64_t count = 1;
    for (const std::int64_t axis : shape) count *= axis;
    return count;
}

bool isFloat(ElementType type) { return type == ElementType::float16 || type == ElementType::float32; }

// The one float input of exactly `shape` and the first output, whose last
// axis is `length` and which holds `count` values; else modelDamaged.
void checkContract(const modelrt::ModelSignature& signature, const std::vector<std::int64_t>& shape,
                   std::int64_t length, std::int64_t count) {
    if (signature.inputs.size() != 1 || signature.outputs.empty()) throw EnhanceFailure::modelDamaged();
    const modelrt::FeatureDescription& input = signature.inputs.front();
    const modelrt::FeatureDescription& output = signature.outputs.front();
    if (input.shape != shape || !isFloat(input.type)) throw EnhanceFailure::modelDamaged();
    // Only the last axis and the total are fixed, so leading axes may vary: an encoder output of
    // [1, 300, 1024] or [300, 1024] passes.
    if (output.shape.empty() || output.shape.back() != length || elementCount(output.shape) != count ||
        !isFloat(output.type))
        throw EnhanceFailure::modelDamaged();
}

// Reads an evaluated array in logical (row-major) order through its strides.
template <class T>
void gather(const mx::array& array, std::vector<float>& out) {
    const T* data = array.data<T>();
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const std::size_t axes = shape.size();
    if (array.flags().row_contiguous) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(data[i]);
        return;
    }
    // Counts the index up like an odometer, last axis first, and moves the offset with it; an axis
    // that overflows is rewound before the next one advances. Shape [2, 3] with strides [1, 2]
    // reads offsets 0, 2, 4, 1, 3, 5.
    std::vector<std::int64_t> index(axes, 0);
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<float>(data[offset]);
        for (std::size_t a = axes; a-- > 0;) {
            offset += strides[a];
            if (++index[a] < shape[a]) break;
            offset -= strides[a] * shape[a];
            index[a] = 0;
        }
    }
}

std::vector<float> readOutput(const mx::array& array, std::int64_t expected) {
    // gather() runs for as many elements as `out` holds, so the size has to match before anything
    // is read.
    if (static_cast<std::int64_t>(array.size()) != expected) throw EnhanceFailure::invalidOutput();
    std::vector<float> out(static_cast<std::size_t>(expected));
    if (array.dtype() == mx::float16) gather<mx::float16_t>(array, out);
    else if (array.dtype() == mx::float32) gather<float>(array, out);
    else throw EnhanceFailure::invalidOutput();
    return out;
}

}  // namespace

EnhanceEngine::EnhanceEngine(std::filesystem::path encoderURL, std::filesystem::path decoderURL,
                             EnhanceModelLoader loader)
    : loader_(std::move(loader)), encoderURL_(std::move(encoderURL)), decoderURL_(std::move(decoderURL)) {
    removeIncompleteGraphs();
    encoder_ = load(Part::encoder, ComputeUnits::cpuAndGPU);
    decoder_ = load(Part::decoder, ComputeUnits::cpuAndGPU);
    // A sin² bump over k = 1 ... 300 with divisor 301: both zero points of the sine fall outside
    // the window, so every weight is positive and encode() can divide by their sum.
    blend_.resize(kEncoderTokens);
    for (int k = 1; k <= kEncoderTokens; ++k) {
        const double s = std::sin(std::numbers::pi * k / (kEncoderTokens + 1));
        blend_[static_cast<std::size_t>(k - 1)] = static_cast<float>(s * s);
    }
}

EnhanceEngine::Model EnhanceEngine::load(Part part, ComputeUnits units) const {
    std::shared_ptr<EnhancePredictor> predictor;
    try {
        predictor = loader_(part == Part::encoder ? encoderURL_ : decoderURL_, units);
    } catch (const CancellationError&) {
        // Cancellation keeps its type; any other failure of the loader is reported as a damaged
        // model.
        throw;
    } catch (...) {
        throw EnhanceFailure::modelDamaged();
    }
    if (!predictor) throw EnhanceFailure::modelDamaged();
    const modelrt::ModelSignature& signature = predictor->signature();
    if (part == Part::encoder) checkContract(signature, {1, kEncoderTokens, kEnhanceTokenValues}, kValues, kEncoderResult);
    else checkContract(signature, {1, kValues, kDecoderTokens}, kDecoderSamples, kDecoderSamples);
    return Model{predictor, signature.inputs.front().name, signature.outputs.front().name,
                 signature.inputs.front().type};
}

// Makes up to three attempts: the model as loaded, a fresh load on the part's current compute
// units, then a load on the CPU alone. `model` refers to the member, so a reloaded model also
// serves later calls. A failure inside load() is not retried and leaves this method at once.
std::vector<float> EnhanceEngine::predict(Part part, const std::vector<float>& input) {
    Model& model = part == Part::encoder ? encoder_ : decoder_;
    const std::vector<std::int64_t> shape = part == Part::encoder
                                                ? std::vector<std::int64_t>{1, kEncoderTokens, kEnhanceTokenValues}
                                                : std::vector<std::int64_t>{1, kValues, kDecoderTokens};
    const std::int64_t expected = part == Part::encoder ? kEncoderResult : kDecoderSamples;
    if (static_cast<std::int64_t>(input.size()) != elementCount(shape)) throw EnhanceFailure::invalidInput();

    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (attempt == 2) {
            removeIncompleteGraphs();
            model = load(part, isOnCPU(part) ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndGPU);
        } else if (attempt == 3) {
            // Marks the part before reloading it, so that a second attempt in a later call also
            // stays on the CPU instead of going back to the GPU.
            onCPU_.insert(part);
            removeIncompleteGraphs();
            model = load(part, ComputeUnits::cpuOnly);
        }
        std::vector<float> result;
        bool answered = false;
        std::string message = "no result";
        const bool ran = performCatchingException(
            [&] {
                mlxrt::initialise();
                // Held from building the input until the output is copied into `result`, so no MLX
                // array is used outside the lock. The reloads above happen before it is taken.
                std::lock_guard lock(mlxrt::mlxLock());
                const mx::Dtype type = model.inputType == ElementType::float16 ? mx::float16 : mx::float32;
                mx::array array(input.begin(), mx::Shape(shape.begin(), shape.end()), type);
                modelrt::FeatureValues inputs;
                inputs.emplace_back(model.input, std::move(array));
                modelrt::FeatureValues outputs;
                try {
                    outputs = model.predictor->predict(inputs);
                } catch (const ModelRuntimeException&) {
                    // These two handlers precede the general one so that both exceptions keep
                    // their own type; other standard exceptions are wrapped with their message.
                    throw;
                } catch (const CancellationError&) {
                    throw;
                } catch (const std::exception& error) {
                    throw ModelRuntimeException("ModelRuntimeError", std::string(error.what()));
                }
                // A run can end without an exception and still lack the named output; `answered`
                // stays false then and the attempt counts as failed.
                if (const mx::array* value = modelrt::featureValue(outputs, model.output)) {
                    result = readOutput(*value, expected);
                    answered = true;
                }
            },
            &message);
        if (ran && answered) {
            if (attempt > 1) ++recoveries_;
            return result;
        }
        log(LogLevel::error, kSubsystem, kCategory,
            fmt::format("Enhance {} prediction failed (attempt {}): {}", nameOf(part), attempt, message));
    }
    throw EnhanceFailure::invalidOutput();
}

EnhanceAnalysis EnhanceEngine::analyze(std::int64_t frames, const SampleReader& read, const CancellationCheck& check) {
    return enhanceAnalysis(frames, read, check, frontEnd_);
}

// Returns 1,024 values for each token in [first, last), which must lie within the signal's tokens.
// Window positions and weights depend on the token count and not on the requested range, so a
// token gets the same values whichever range asks for it.
std::vector<float> EnhanceEngine::encode(std::int64_t first, std::int64_t last, const EnhanceAnalysis& analysis,
                                         const SampleReader& read, EncoderCache& cache) {
    const std::int64_t tokens = analysis.tokens();
    const auto window = [&](std::int64_t start) -> const std::vector<float>& {
        auto known = cache.find(start);
        // Decoder windows advance by 44 tokens but encoder windows span 300, so neighbouring
        // requests mostly need the same encoder windows; the cache runs the model once per start.
        if (known != cache.end()) return known->second;
        std::vector<float> features(static_cast<std::size_t>(kEncoderTokens * kEnhanceTokenValues), 0.0f);
        const std::vector<float> computed =
            enhanceFeatures(start, std::min(start + kEncoderTokens, tokens), analysis, read, frontEnd_);
        // A signal shorter than 300 tokens leaves the rest of the features at zero, as the model
        // takes a fixed size.
        std::copy(computed.begin(), computed.end(), features.begin());
        return cache.emplace(start, predict(Part::encoder, features)).first->second;
    };

    std::vector<float> result(static_cast<std::size_t>((last - first) * kValues), 0.0f);
    if (tokens <= kEncoderTokens) {
        const std::vector<float>& values = window(0);
        std::copy(values.begin() + first * kValues, values.begin() + last * kValues, result.begin());
        return result;
    }
    std::vector<std::int64_t> starts;
    for (std::int64_t start = 0; start <= tokens - kEncoderTokens; start += kEncoderHop) starts.push_back(start);
    // The last window ends exactly at the last token, even off the 150-token grid: 700 tokens give
    // starts 0, 150, 300 and 400.
    if (starts.back() != tokens - kEncoderTokens) starts.push_back(tokens - kEncoderTokens);
    std::vector<float> weights(static_cast<std::size_t>(last - first), 0.0f);
    for (std::size_t w = 0; w < starts.size(); ++w) {
        const std::int64_t l = starts[w];
        if (l >= last || l + kEncoderTokens <= first) continue;
        const std::vector<float>& values = window(l);
        for (std::int64_t s = std::max(l, first); s < std::min(l + kEncoderTokens, last); ++s) {
            const std::int64_t d = s - l;
            float weight = blend_[static_cast<std::size_t>(d)];
            // The outer half of the first and of the last window keeps full weight, since the fade
            // is meant for tokens shared with a neighbouring window.
            if ((w == 0 && d < kEncoderHop) || (w + 1 == starts.size() && d >= kEncoderHop)) weight = 1.0f;
            weights[static_cast<std::size_t>(s - first)] += weight;
            const float* source = values.data() + d * kValues;
            float* target = result.data() + (s - first) * kValues;
            for (std::int64_t v = 0; v < kValues; ++v) target[v] += weight * source[v];
        }
    }
    // Overlapping weights need not add up to 1, so they are divided out. With 700 tokens, token
    // 420 lies in the windows from 150, 300 and 400 and sums three weights.
    for (std::int64_t s = 0; s < last - first; ++s) {
        const float sum = weights[static_cast<std::size_t>(s)];
        float* target = result.data() + s * kValues;
        for (std::int64_t v = 0; v < kValues; ++v) target[v] /= sum;
    }
    return result;
}

std::vector<float> EnhanceEngine::decode(const std::vector<float>& values) {
    if (static_cast<std::int64_t>(values.size()) != kDecoderTokens * kValues) throw EnhanceFailure::invalidInput();
    // The input is token by token but the model wants [1, 1024, 68]: value 5 of token 2 moves from
    // index 2 × 1,024 + 5 = 2,053 to 5 × 68 + 2 = 342.
    std::vector<float> valueMajor(values.size());
    for (std::int64_t t = 0; t < kDecoderTokens; ++t)
        for (std::int64_t v = 0; v < kValues; ++v)
            valueMajor[static_cast<std::size_t>(v * kDecoderTokens + t)] = values[static_cast<std::size_t>(t * kValues + v)];
    std::vector<float> samples = predict(Part::decoder, valueMajor);
    // Pads to whole tokens, because process() copies 960 samples at a time, the window's last
    // token included.
    samples.resize(static_cast<std::size_t>(kDecoderTokens * kTokenSamples), 0.0f);
    return samples;
}

std::vector<float> EnhanceEngine::process(std::int64_t start, std::int64_t end, const EnhanceAnalysis& analysis,
                                          const SampleReader& read, const CancellationCheck& check) {
    if (start < 0 || start >= end || end > analysis.frames48) throw EnhanceFailure::invalidInput();
    const std::size_t count = static_cast<std::size_t>(end - start);
    const float gain = analysis.gain;
    // Written as a negation so that a NaN gain also yields silence, before any model runs and
    // before the division by the gain below.
    if (!(gain > 0)) return std::vector<float>(count, 0.0f);

    const std::int64_t tokens = analysis.tokens();
    // Tokens [g, f) cover the shifted range, rounded outwards and cut at the signal's end. Samples
    // 0 to 48,000 give g = 0 and f = 49,309 / 960 = 51.
    const std::int64_t g = (start + kDelay) / kTokenSamples;
    const std::int64_t f = std::min((end + kDelay + kTokenSamples - 1) / kTokenSamples, tokens);
    std::vector<float> buffer(static_cast<std::size_t>(std::max<std::int64_t>(f - g, 0) * kTokenSamples), 0.0f);
    EncoderCache cache;
    const auto place = [&](const std::vector<float>& samples, std::int64_t windowStart, std::int64_t from,
                           std::int64_t to) {
        for (std::int64_t token = from; token < to; ++token)
            std::copy_n(samples.begin() + (token - windowStart) * kTokenSamples, kTokenSamples,
                        buffer.begin() + (token - g) * kTokenSamples);
    };

    if (tokens >= kDecoderTokens) {
        // Rounds down to a multiple of 44 tokens counted from the signal's start, so different
        // ranges share the same decoder windows. For start 100,000, g is 104 and m is 88.
        std::int64_t m = ((start + kDelay) / (kDecoderHop * kTokenSamples)) * kDecoderHop;
        while (m < f) {
            check();
            // Starts 12 tokens before the kept ones, but stays inside the signal: the first window
            // has no left context, and one near the end moves back and gets more of it.
            const std::int64_t w = std::min(std::max<std::int64_t>(m - kLeftContext, 0), tokens - kDecoderTokens);
            const std::vector<float> samples = decode(encode(w, w + kDecoderTokens, analysis, read, cache));
            place(samples, w, std::max(m, g), std::min({m + kDecoderHop, tokens, f}));
            if (m + kDecoderHop >= f) break;
            m = std::min(m + kDecoderHop, tokens);
        }
    } else {
        check();
        std::vector<float> values = encode(0, tokens, analysis, read, cache);
        // A copy is needed because insert() must not be given a range of the vector it grows.
        // Repeating the last token fills the decoder's 68; place() leaves the padding out.
        const std::vector<float> lastToken(values.end() - kValues, values.end());
        for (std::int64_t t = tokens; t < kDecoderTokens; ++t) values.insert(values.end(), lastToken.begin(), lastToken.end());
        place(decode(values), 0, g, f);
    }

    const std::size_t j = static_cast<std::size_t>((start + kDelay) % kTokenSamples);
    std::vector<float> out(count, 0.0f);
    // The comparison keeps the unsigned subtraction from wrapping when the buffer is empty or
    // shorter than the offset; samples past its end stay zero.
    const std::size_t available = buffer.size() > j ? std::min(count, buffer.size() - j) : 0;
    for (std::size_t k = 0; k < available; ++k) out[k] = buffer[j + k] / gain;
    // One NaN or infinity rejects the whole range, as predict() checks only the size and type of
    // an output.
    for (const float value : out)
        if (!std::isfinite(value)) throw EnhanceFailure::invalidOutput();
    return out;
}

}  // namespace bc
