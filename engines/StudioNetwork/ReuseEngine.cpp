/*
 * Turns a span of a signal into network output by blending overlapping pieces. process picks the
 * grid pieces that touch the span, takes those already cached and sends the rest to runWindows,
 * which hands each result back through a completion that blends and caches it. runWindows keeps up
 * to three windows in flight, so that one window's trunk runs beside the compiled back half of the
 * window before it and the front half of the one after. Work the compiled halves cannot take or
 * fail at runs on model_, and non-finite results are redone on the wide model.
 */
#include "engines/StudioNetwork/ReuseEngine.h"

#include <cmath>
#include <exception>
#include <mutex>

#include <mlx/ops.h>
#include <mlx/transforms.h>

#include "engines/HostRuntime/MlxRuntime.h"
#include "engines/ModelVault/ModelVault.h"
#include "engines/StudioNetwork/HalfPrecision.h"
#include "engines/StudioNetwork/ReuseFailure.h"
#include "engines/StudioNetwork/ReuseHalves.h"
#include "engines/StudioNetwork/ReuseSpectrum.h"
#include "engines/StudioNetwork/SerialQueue.h"

namespace bc::reuse {

namespace mx = mlx::core;

namespace {

// Equals kPieceLength - kPieceStride (120,000 - 114,000), so the fade-out of one full piece spans
// exactly the fade-in of the next; the three constants must change together.
constexpr std::int64_t kFade = 6000;

// Carries an error of the caller's read function or cancellation check
// through the library's error scope unchanged.
class CallerAbort : public Failure {
public:
    // process replaces this exception with the stored one, so the text does not reach its caller.
    CallerAbort() : Failure("caller abort") {}
};

// An empty vector counts as finite, so callers compare the length separately.
bool allFinite(const std::vector<float>& samples) {
    for (float v : samples)
        if (!isFiniteBits(v)) return false;
    return true;
}

// The comparison is exact: -0.0 counts as silence, the faintest non-zero sample does not.
bool allZero(const std::vector<float>& samples) {
    for (float v : samples)
        if (v != 0.0f) return false;
    return true;
}

// n belongs in the key because it sets the length of the last piece: index 1 covers 36,000 samples
// when n is 150,000 and 86,000 when n is 200,000.
std::string pieceKey(const std::string& key, std::int64_t n, std::int64_t index) {
    return key + "#" + std::to_string(n) + "#" + std::to_string(index);
}

// Two [1, 481, 1001] spectra become the front half's [1, 2, 1001, 481] input, magnitude as channel
// 0 and phase as channel 1.
mx::array stackedSpectrum(const mx::array& magnitude, const mx::array& phase) {
    return mx::astype(mx::stack({mx::transpose(magnitude, {0, 2, 1}), mx::transpose(phase, {0, 2, 1})}, 1), mx::float16);
}

// The trunk keeps channels last and the back half takes them first: [1, 251, 241, 64] becomes [1,
// 64, 251, 241].
mx::array runtimeTrunkInput(const mx::array& trunk) { return mx::astype(mx::transpose(trunk, {0, 3, 1, 2}), mx::float16); }

// Waits for queued work on every way out, so nothing outlives the step.
struct Drain {
    std::future<void>* future;
    ~Drain() {
        if (future->valid()) future->wait();
    }
};

}  // namespace

// One piece on its way through runWindows. The arrays hold scalar placeholders until their stage
// fills them: the spectra on reading, trunkInput after the encoder, trunkOutput after the trunk.
// fallback records that the wide model had a part in the result.
struct ReuseEngine::Window {
    std::int64_t index = 0, start = 0, count = 0;
    mx::array magnitude = mx::array(0.0f), phase = mx::array(0.0f);
    bool full = false, fallback = false;
    std::vector<float> samples;  // the input, for the stub network
    mx::array trunkInput = mx::array(0.0f), trunkOutput = mx::array(0.0f);
};

// Missing or damaged weights throw. The compiled halves must exist as well, but when they do not
// load the engine goes on in-process with available false.
ReuseEngine::ReuseEngine(const std::filesystem::path& weights, const std::filesystem::path& front,
                         const std::filesystem::path& back, std::string_view expectedDigest, HalfModelLoader loader,
                         int blocks)
    : queue_(std::make_unique<SerialQueue>()) {
    for (const auto& file : {weights, front, back}) {
        // With an error_code a failed lookup does not throw; it counts as a missing file.
        std::error_code error;
        if (!std::filesystem::exists(file, error)) throw ReuseFailure::missingFiles();
    }
    std::unordered_map<std::string, mx::array> loaded;
    try {
        loaded = ModelVault::loadArrays(weights, expectedDigest);
    } catch (const ModelVaultFailure& failure) {
        if (failure.kind() == ModelVaultFailure::Kind::missing) throw ReuseFailure::missingFiles();
        throw ReuseFailure::damagedWeights(failure.detail());
    } catch (const mlxrt::MlxError& error) {
        throw ReuseFailure::damagedWeights(error.detail());
    }
    model_ = std::make_unique<SEMamba>(loadSEMamba(loaded, ReuseMode::foldShared, blocks));
    cnn_ = std::make_unique<ReuseCNN>(front, back, std::move(loader));
    cnn_->available = cnn_->load();
}

// Leaves model_, cnn_ and queue_ null, which holds only because runWindows returns from its
// pieceNetwork_ branch before touching them.
ReuseEngine::ReuseEngine(PieceNetwork network) : pieceNetwork_(std::move(network)) {}

// Defined here because deleting queue_ needs the complete SerialQueue type, which the header only
// declares.
ReuseEngine::~ReuseEngine() = default;

// Walks the grid and drops a tail of 480 samples or fewer, which the piece before already covers.
// For n = 114,480 the second start would leave 480 samples, so only 0 is returned; n = 114,481
// gives 0 and 114,000.
std::vector<std::int64_t> ReuseEngine::pieceStarts(std::int64_t n) {
    std::vector<std::int64_t> starts;
    for (std::int64_t start = 0; start < n; start += kPieceStride) {
        if (start > 0 && n - start <= 480) break;
        starts.push_back(start);
    }
    return starts;
}

bool ReuseEngine::halves() const noexcept { return preferHalves_ && cnn_ && cnn_->available; }

// Built on the first non-finite result and kept, with the parameters of model_. The member is set
// only after prepare returns, so a throw on the way leaves it null and the next call starts
// afresh.
const SEMamba& ReuseEngine::wideModel() {
    if (!wideModel_) {
        auto wide = std::make_unique<SEMamba>(model_->blocks(), ReuseMode::wideScan);
        wide->update(model_->parameters());
        wide->prepare();
        wideModel_ = std::move(wide);
    }
    return *wideModel_;
}

// Gives the trunk input, from the compiled front half if allowed and possible, otherwise from the
// encoder. A failed prediction or unusable output falls through to the encoder.
mx::array ReuseEngine::frontStage(Window& window, bool preferRuntime) {
    if (preferRuntime && window.full && halves()) {
        if (const auto result = cnn_->predict(true, stackedSpectrum(window.magnitude, window.phase)))
            if (const auto output = ReuseCNN::frontOutput(*result)) return *output;
    }
    std::lock_guard lock(mlxrt::mlxLock());
    mx::array encoded = model_->encoder(encoderInput(window.magnitude, window.phase));
    mx::eval(encoded);
    return encoded;
}

std::pair<mx::array, mx::array> ReuseEngine::backStage(const Window& window, const mx::array& trunk) {
    std::lock_guard lock(mlxrt::mlxLock());
    const int frames = window.magnitude.shape(2);
    // One decoder at a time: each holds several full-resolution arrays.
    mx::array magnitude = decoderCrop(model_->magDecoder(trunk), frames);
    mx::eval(magnitude);
    mx::array phase = decoderCrop(model_->phaseDecoder(trunk), frames);
    mx::eval(phase);
    return {magnitude, phase};
}

std::optional<std::pair<mx::array, mx::array>> ReuseEngine::runtimeBack(const mx::array& trunk) {
    const auto result = cnn_->predict(false, runtimeTrunkInput(trunk));
    if (!result) return std::nullopt;
    return ReuseCNN::backOutput(*result);
}

// Inverts the spectrum, checks the samples and hands them on. reuseInverse answers a non-finite
// spectrum with NaN samples, so the one check here also catches decoder overflow; the window is
// then redone from its spectrum, not from its trunk output.
void ReuseEngine::finishWindow(Window& window, const mx::array& magnitude, const mx::array& phase,
                               const Completion& completion) {
    std::vector<float> samples = reuseInverse(magnitude, phase, window.count);
    if (!allFinite(samples)) {
        const SEMamba& wide = wideModel();
        std::pair<mx::array, mx::array> redone{mx::array(0.0f), mx::array(0.0f)};
        {
            std::lock_guard lock(mlxrt::mlxLock());
            redone = wide.forward(window.magnitude, window.phase);
            mx::eval({redone.first, redone.second});
        }
        samples = reuseInverse(redone.first, redone.second, window.count);
        window.fallback = true;
    }
    if (std::int64_t(samples.size()) != window.count || !allFinite(samples)) throw ReuseFailure::invalidOutput();
    // Counted after the check and once per window, even if both its trunk and its decoding were
    // redone.
    if (window.fallback) ++precisionFallbacks_;
    completion(window.index, std::move(samples));
}

// Runs the listed pieces and calls completion once for each, unless something throws. Pieces
// completed before a throw stay completed, so with a key they remain cached.
void ReuseEngine::runWindows(const std::vector<std::pair<std::int64_t, std::int64_t>>& pieces, std::int64_t n,
                             const SampleReader& read, const CancellationCheck& check, const Completion& completion) {
    std::size_t cursor = 0;
    // The next piece that needs the network; silent pieces are handed on as they are.
    const auto nextWindow = [&]() -> std::optional<Window> {
        while (cursor < pieces.size()) {
            const auto [index, start] = pieces[cursor++];
            // The last piece may be short: start 114,000 with n = 150,000 gives 36,000 samples.
            const std::int64_t count = std::min(start + kPieceLength, n) - start;
            std::vector<float> samples = read(start, start + count);
            if (std::int64_t(samples.size()) != count || !allFinite(samples)) throw ReuseFailure::invalidInput();
            // Silence skips the network and may be handed on ahead of earlier pieces still in
            // flight. That is fine for blend, which only adds into sums.
            if (allZero(samples)) {
                completion(index, std::move(samples));
                continue;
            }
            Window window;
            window.index = index;
            window.start = start;
            window.count = count;
            // The compiled halves have fixed shapes for 1,001 frames, so only full pieces may use
            // them.
            window.full = count == kPieceLength;
            if (pieceNetwork_) window.samples = std::move(samples);
            else std::tie(window.magnitude, window.phase) = reuseSpectrum(samples);
            return window;
        }
        return std::nullopt;
    };

    if (pieceNetwork_) {
        while (auto window = nextWindow()) {
            check();
            std::vector<float> samples = pieceNetwork_(window->samples);
            ++networkPieces_;
            if (std::int64_t(samples.size()) != window->count || !allFinite(samples)) throw ReuseFailure::invalidOutput();
            completion(window->index, std::move(samples));
        }
        return;
    }

    std::optional<Window> current = nextWindow();
    if (!current) return;
    // No trunk is ready to run beside the first window's front half, so it runs alone.
    current->trunkInput = frontStage(*current, true);
    std::optional<Window> next = nextWindow();
    check();
    std::optional<Window> previous;
    // With pieces A, B and C the turns are: trunk A beside front B; trunk B beside back A and
    // front C; trunk C beside back B, then back C alone. The loop ends through the return in the
    // branch without a next window.
    while (current) {
        std::optional<mx::array> backInput, frontInput;
        std::optional<modelrt::FeatureValues> back, front;
        {
            // The inputs are evaluated before the submit, so the queue gets finished arrays and
            // not pending graphs.
            std::lock_guard lock(mlxrt::mlxLock());
            if (previous && previous->full && halves()) backInput = runtimeTrunkInput(previous->trunkOutput);
            if (next && next->full && halves()) frontInput = stackedSpectrum(next->magnitude, next->phase);
            if (backInput) mx::eval(*backInput);
            if (frontInput) mx::eval(*frontInput);
        }
        mx::array trunk = model_->trunk(current->trunkInput);
        mx::array finite = mx::all(mx::isfinite(trunk));
        std::future<void> predictions;
        // The queued lambda writes to back and front by reference. Declared after them, drain is
        // destroyed first and waits, so a throw from the trunk's evaluation cannot leave the
        // lambda with dead locals.
        Drain drain{&predictions};
        if (backInput || frontInput)
            predictions = queue_->submit([&] {
                mlxrt::initialise();  // the queue's arrays live on the shared stream too
                if (backInput) back = cnn_->predict(false, *backInput);
                if (frontInput) front = cnn_->predict(true, *frontInput);
            });
        {
            std::lock_guard lock(mlxrt::mlxLock());
            mx::eval({trunk, finite});
        }
        // get rethrows an error from the queue; back and front may be read only after it.
        if (predictions.valid()) predictions.get();
        ++networkPieces_;

        // back is empty for a short window, for unavailable halves and after a failed prediction;
        // each case goes to the in-process decoders.
        if (previous) {
            std::optional<std::pair<mx::array, mx::array>> decoded;
            if (back) decoded = ReuseCNN::backOutput(*back);
            if (decoded) {
                ++neuralEngineWindows_;
                finishWindow(*previous, decoded->first, decoded->second, completion);
            } else {
                const auto [magnitude, phase] = backStage(*previous, previous->trunkOutput);
                finishWindow(*previous, magnitude, phase, completion);
            }
        }

        // The previous window is already finished at this point, so a throw here does not lose it.
        // The redone trunk replaces the bad one before any decoder sees it.
        if (!finite.item<bool>()) {
            const SEMamba& wide = wideModel();
            std::lock_guard lock(mlxrt::mlxLock());
            trunk = wide.trunk(current->trunkInput);
            finite = mx::all(mx::isfinite(trunk));
            mx::eval({trunk, finite});
            if (!finite.item<bool>()) throw ReuseFailure::invalidOutput();
            current->fallback = true;
        }
        current->trunkOutput = trunk;

        // No further trunk is left to overlap with, so the last window is decoded at once.
        if (!next) {
            std::optional<std::pair<mx::array, mx::array>> decoded;
            if (current->full && halves()) decoded = runtimeBack(trunk);
            if (decoded) {
                ++neuralEngineWindows_;
                finishWindow(*current, decoded->first, decoded->second, completion);
            } else {
                const auto [magnitude, phase] = backStage(*current, trunk);
                finishWindow(*current, magnitude, phase, completion);
            }
            return;
        }

        std::optional<mx::array> fromRuntime;
        if (front) fromRuntime = ReuseCNN::frontOutput(*front);
        if (fromRuntime) {
            std::lock_guard lock(mlxrt::mlxLock());
            mx::eval(*fromRuntime);
            next->trunkInput = *fromRuntime;
        } else {
            // Passing false keeps a prediction that has just failed from being tried again.
            next->trunkInput = frontStage(*next, false);
        }
        std::optional<Window> after = nextWindow();
        // The order matters: each slot is moved out before it is overwritten. A moved-from
        // optional still holds a value, so it is the assignment from after that empties next at
        // the end of the list.
        previous = std::move(current);
        current = std::move(next);
        next = std::move(after);
        check();
    }
}

// Returns the samples [start, end) of a signal of n samples. Both bounds are positions in the
// whole signal, so neighbouring requests use the same grid and can share cached pieces.
std::vector<float> ReuseEngine::process(std::int64_t start, std::int64_t end, std::int64_t n,
                                        const std::optional<std::string>& key, const SampleReader& read,
                                        const CancellationCheck& check) {
    if (start < 0 || n < end || end < start) throw ReuseFailure::invalidInput();
    if (start == end) return {};
    // Too short for the network, so the input comes back as read.
    if (n <= 480) return read(start, end);

    const std::vector<std::int64_t> starts = pieceStarts(n);
    const auto lengthOf = [&](std::size_t i) { return std::min(starts[i] + kPieceLength, n) - starts[i]; };
    std::vector<float> weightedSum(static_cast<std::size_t>(end - start), 0.0f), weightSum(std::size_t(end - start), 0.0f);
    const auto blend = [&](std::int64_t index, const std::vector<float>& samples) {
        const std::int64_t pieceStart = starts[std::size_t(index)];
        const std::int64_t length = std::int64_t(samples.size());
        // A piece of 6,000 samples or fewer fades over its length minus one; a single-sample piece
        // cannot occur, because pieceStarts drops such tails.
        const std::int64_t fade = length > kFade ? kFade : length - 1;
        const bool last = std::size_t(index) + 1 == starts.size();
        for (std::int64_t j = std::max(start, pieceStart); j < std::min(end, pieceStart + length); ++j) {
            const std::int64_t d = j - pieceStart;
            float weight = 1.0f;
            // The outer edges of the signal keep weight 1; only edges with a neighbour fade.
            // Halfway through a full overlap, at d = 3,000, sin² and the neighbour's cos² are both
            // 0.5 and add up to 1.
            if (index > 0 && d < fade) {
                const float s = std::sin(float(d) * 1.5707963f / float(fade));
                weight = s * s;
            }
            if (!last && d >= length - fade) {
                const float c = std::cos(float(d - (length - fade)) * 1.5707963f / float(fade));
                weight = c * c;
            }
            weightedSum[std::size_t(j - start)] += weight * samples[std::size_t(d)];
            weightSum[std::size_t(j - start)] += weight;
        }
    };

    std::vector<std::pair<std::int64_t, std::int64_t>> missing;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        // Pieces wholly outside the request are skipped, even when they are not cached.
        if (starts[i] >= end || starts[i] + lengthOf(i) <= start) continue;
        if (key) {
            if (const auto cached = windows_.value(pieceKey(*key, n, std::int64_t(i)))) {
                blend(std::int64_t(i), *cached);
                continue;
            }
        }
        missing.emplace_back(std::int64_t(i), starts[i]);
    }

    if (!missing.empty()) {
        std::exception_ptr callerError;
        const SampleReader guardedRead = [&](std::int64_t from, std::int64_t to) {
            try {
                return read(from, to);
            } catch (...) {
                // The caller's exception is kept here and rethrown below with its own type.
                callerError = std::current_exception();
                throw CallerAbort();
            }
        };
        const CancellationCheck guardedCheck = [&] {
            try {
                check();
            } catch (...) {
                callerError = std::current_exception();
                throw CallerAbort();
            }
        };
        try {
            mlxrt::withErrorScope("ReuseEngine.process", [&] {
                mlxrt::initialise();
                runWindows(missing, n, guardedRead, guardedCheck, [&](std::int64_t index, std::vector<float> samples) {
                    // blend must come first, since the samples are then moved into the cache.
                    blend(index, samples);
                    if (key) windows_.insert(pieceKey(*key, n, index), std::move(samples));
                });
            });
        } catch (const CallerAbort&) {
            std::rethrow_exception(callerError);
        }
    }

    std::vector<float> out(static_cast<std::size_t>(end - start));
    // Where a short last piece fades faster than its neighbour the weights do not add up to 1, and
    // the division restores the level.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = weightedSum[i] / std::max(weightSum[i], 1e-8f);
    return out;
}

}  // namespace bc::reuse
