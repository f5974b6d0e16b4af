/*
 * Builds the network and the band extender, trying at most twice, and runs ranges of a 48 kHz
 * channel through them. The constructor turns start-up errors into StudioFailure and records the
 * outcome in a process-wide status, which the diagnostics read under the same mutex. In process,
 * control runs from the output back to the input: the chain asks the network for enhanced samples,
 * and the network asks for decimated ones, which come from the caller's reader. Failures of the
 * inner engines are translated before they leave.
 */
#include "engines/Studio/StudioEngine.h"

#include <mutex>
#include <regex>

#include "engines/ModelVault/ModelVault.h"
#include "engines/StudioNetwork/ReuseFailure.h"
#include "engines/StudioNetwork/HalfPrecision.h"
#include "engines/HostRuntime/MlxError.h"
#include "engines/Studio/StudioChain.h"
#include "platform/fs/StandardFolders.h"
#include "platform/log/Log.h"

namespace bc {

namespace {

constexpr const char* kSubsystem = "com.brindlecoveapp.studio";
constexpr const char* kCategory = "Studio";

// A function-local static is built on first use and under the language's own lock, so no start-up
// order between source files matters.
std::mutex& statusMutex() {
    static std::mutex mutex;
    return mutex;
}

// Hands out a bare reference, so the caller must hold statusMutex for as long as it uses it.
std::optional<std::string>& status() {
    static std::optional<std::string> value;
    return value;
}

void setStatus(std::optional<std::string> value) {
    std::lock_guard lock(statusMutex());
    status() = std::move(value);
}

// The size is read without throwing and shows as -1 when that fails. Only a damaged pack reports
// its detail; any other failure to open reads "missing", even where a size was found.
std::string packLine(const std::filesystem::path& file, std::string_view digest) {
    const std::string name = file.filename().string();
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    const std::string sizeText = error ? "-1" : std::to_string(size);
    try {
        (void)ModelVault::open(file, digest);
        return name + ": " + sizeText + " bytes, opens and checksum ok";
    } catch (const ModelVaultFailure& failure) {
        if (failure.kind() == ModelVaultFailure::Kind::damaged) return name + ": " + sizeText + " bytes, " + failure.detail();
        return name + ": missing";
    } catch (...) {
        return name + ": missing";
    }
}

// Empty when the link can't be read; the report then ends in a bare "app at ".
std::filesystem::path programFolder() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

namespace StudioModel {

std::filesystem::path resourceFolder() { return fs::resourceFolder() / "Models" / "Studio"; }

bool filesPresent(const std::filesystem::path& folder) {
    for (std::string_view file : kFiles) {
        std::error_code error;
        // With an error code, a path that can't be examined counts as absent instead of throwing.
        if (!std::filesystem::exists(folder / file, error)) return false;
    }
    return true;
}

// A digest shorter than eight characters is used whole, since substr clips at the end.
std::string identity(std::string_view a, std::string_view b) {
    return "studio-v4-reuse24-" + std::string(a.substr(0, 8)) + "-bwe-" + std::string(b.substr(0, 8));
}

}  // namespace StudioModel

namespace StudioDiagnostics {

std::optional<std::string> lastStatus() {
    std::lock_guard lock(statusMutex());
    // The copy is made while the lock is held, so a later setStatus can't change what the caller
    // reads.
    return status();
}

std::string report(const std::filesystem::path& folder, std::string_view networkDigest, std::string_view extenderDigest) {
    return packLine(folder / "studio-a.pack", networkDigest) + "; " + packLine(folder / "studio-b.pack", extenderDigest) +
           "; app at " + programFolder().string();
}

std::string cleanedErrorText(std::string_view text) {
    // Cuts the blank space too: "bad shape at /src/array.cpp:41" becomes "bad shape". The path
    // must start with a slash and hold no spaces to match. Compiled once, as building a regex is
    // slow.
    static const std::regex location(R"(\s+at /\S+\.(cpp|cc|c|h|mm|m):\d+)");
    return std::regex_replace(std::string(text), location, "");
}

}  // namespace StudioDiagnostics

StudioEngine::StudioEngine(const std::filesystem::path& folderIn, Options options) {
    // Made absolute so that the paths passed on don't depend on the working directory. A refusal
    // by the check below leaves the recorded status as it was.
    const std::filesystem::path folder = std::filesystem::absolute(folderIn);
    // A build without studio packs has no digests: nothing could open.
    if (options.networkDigest.empty() || options.extenderDigest.empty() || !StudioModel::filesPresent(folder))
        throw StudioFailure::modelUnavailable();
    // Needs no upper bound: the first pass can continue, but a failure on the second always
    // throws.
    for (int attempt = 1;; ++attempt) {
        try {
            // Inside the try, so an exception thrown by the hook takes the same path as a real
            // start-up error.
            if (options.beforeAttempt) options.beforeAttempt(attempt);
            mlxrt::withErrorScope("StudioEngine", [&] {
                reuse_ = std::make_unique<reuse::ReuseEngine>(folder / "studio-a.pack", folder / "studio-c.mlmodelc",
                                                              folder / "studio-d.mlmodelc", options.networkDigest,
                                                              options.loader, options.blocks);
                reuse_->setPreferHalves(options.preferHalves);
                band_ = std::make_unique<BandExtender>(folder / "studio-b.pack", options.extenderDigest);
            });
            // Clears what an earlier engine of this process may have left behind.
            setStatus(std::nullopt);
            if (attempt == 2) log(LogLevel::notice, kSubsystem, kCategory, "Studio started on attempt 2");
            return;
        } catch (const std::exception& error) {
            // The network may already stand when the extender fails, so both are dropped before a
            // retry or a throw.
            reuse_.reset();
            band_.reset();
            const auto* reuseFailure = dynamic_cast<const ReuseFailure*>(&error);
            const auto* bandFailure = dynamic_cast<const BandExtensionFailure*>(&error);
            // Missing or damaged files end the start at once, on either attempt; the casts give
            // null for other error types, which fall through to the retry.
            if ((reuseFailure && reuseFailure->kind() == ReuseFailure::Kind::missingFiles) ||
                (bandFailure && bandFailure->kind() == BandExtensionFailure::Kind::missingFiles)) {
                setStatus("files missing");
                throw StudioFailure::modelUnavailable();
            }
            if ((reuseFailure && reuseFailure->kind() == ReuseFailure::Kind::damagedWeights) ||
                (bandFailure && bandFailure->kind() == BandExtensionFailure::Kind::damagedWeights)) {
                const std::string fileReport =
                    StudioDiagnostics::report(folder, options.networkDigest, options.extenderDigest);
                setStatus(fileReport);
                log(LogLevel::error, kSubsystem, kCategory, "Studio files rejected: " + fileReport);
                throw StudioFailure::modelDamaged();
            }
            if (attempt == 1) continue;
            const std::string cleaned = StudioDiagnostics::cleanedErrorText(error.what());
            setStatus(cleaned);
            log(LogLevel::error, kSubsystem, kCategory, "Studio failed to start: " + cleaned);
            throw StudioFailure::startFailed(cleaned);
        }
    }
}

StudioEngine::~StudioEngine() = default;

std::vector<float> StudioEngine::process(std::int64_t start, std::int64_t end, std::int64_t channelLength,
                                         const std::optional<std::string>& key, const SampleReader& read,
                                         const CancellationCheck& check) {
    // A reversed range is refused like any other range outside the channel.
    if (start < 0 || channelLength < end || end < start) throw StudioFailure::invalidInput();
    // Returns before the reader, the models or the cancellation check are touched.
    if (start == end) return {};
    // Rounds up so that an odd last sample is covered: 48,001 samples give n24 = 24,001 and a 48
    // kHz domain of 48,002.
    const std::int64_t n24 = (channelLength + 1) / 2;
    std::vector<float> out;
    try {
        // Stops non-finite samples before the network sees them. The failure is a ReuseFailure,
        // which the handler below turns into invalidInput for the caller.
        const SampleReader decimating = [&](std::int64_t from, std::int64_t to) {
            std::vector<float> samples = Resampling::decimate(from, to, channelLength, read);
            for (float v : samples)
                if (!reuse::isFiniteBits(v)) throw ReuseFailure::invalidInput();
            return samples;
        };
        // The domain passed is 2 * n24, not channelLength, so both rates describe the same span.
        out = renderStudioRange(*band_, start, end, 2 * n24, n24, key, [&](std::int64_t from, std::int64_t to) {
            check();
            return reuse_->process(from, to, n24, key, decimating, check);
        });
    } catch (const CancellationError&) {
        throw CancellationError();
    } catch (const StudioFailure&) {
        // Already in the caller's terms. An exception that matches no handler here, such as a
        // reader's own type, passes through unchanged.
        throw;
    } catch (const ReuseFailure& failure) {
        // Only bad input is blamed on the recording; the network's other failures count as a bad
        // result.
        if (failure.kind() == ReuseFailure::Kind::invalidInput) throw StudioFailure::invalidInput();
        throw StudioFailure::invalidOutput();
    } catch (const BandExtensionFailure&) {
        throw StudioFailure::invalidOutput();
    }
    if (std::int64_t(out.size()) != end - start) throw StudioFailure::invalidOutput();
    for (float v : out)
        if (!reuse::isFiniteBits(v)) throw StudioFailure::invalidOutput();
    return out;
}

// The accessors use reuse_ without a null check: a constructor that returns has set it, and one
// that fails throws.
int StudioEngine::precisionFallbacks() const { return reuse_->precisionFallbacks(); }
int StudioEngine::neuralEngineWindows() const { return reuse_->neuralEngineWindows(); }
// Without a cnn() object the halves count as unavailable, and the next accessor reports no
// failure.
bool StudioEngine::halvesAvailable() const { return reuse_->cnn() && reuse_->cnn()->available; }
std::optional<std::string> StudioEngine::halvesLastFailure() const {
    return reuse_->cnn() ? reuse_->cnn()->lastFailure : std::nullopt;
}

}  // namespace bc
