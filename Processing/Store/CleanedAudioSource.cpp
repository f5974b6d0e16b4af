#include "Processing/Store/CleanedAudioSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <set>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Audio/ChunkPlan.h"
#include "Processing/Store/EnhancedStore.h"
#include "Processing/Store/SampleFile.h"
#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"

namespace bc {
namespace {

[[noreturn]] void invalidOutput() { throw AudioFailure(AudioFailure::Kind::invalidOutput); }

}  // namespace

CleanedAudioSource::CleanedAudioSource(std::string_view cacheKey, SpeechModel model, std::int64_t frames,
                                       int channels)
    : CleanedAudioSource(cacheKey, model, frames, channels, EnhancedStore::standardRoot()) {}

CleanedAudioSource::CleanedAudioSource(std::string_view cacheKey, SpeechModel model, std::int64_t frames,
                                       int channels, const std::filesystem::path& root) {
    const std::filesystem::path folder =
        EnhancedStore::folder(std::string(cacheKey) + std::string(model.cacheSuffix()), root);
    const ChunkPlan plan(frames, model);

    std::optional<EnhancedStore::State> state;
    try {
        state = EnhancedStore::State::decode(fs::readFile(folder / EnhancedStore::kStateFile,
                                                          EnhancedStore::kMaxStateBytes));
    } catch (...) {
        invalidOutput();
    }
    if (!state || state->version != EnhancedStore::kVersion || state->frames != frames ||
        state->channels != channels || state->chunks != plan.count || state->window != plan.window ||
        state->stride != plan.stride || state->model != model.storeIdentity())
        invalidOutput();
    const std::set<std::int64_t> done(state->done.begin(), state->done.end());
    if (static_cast<std::int64_t>(done.size()) != plan.count ||
        (!done.empty() && (*done.begin() != 0 || *done.rbegin() != plan.count - 1)))
        invalidOutput();

    const std::filesystem::path samples = folder / EnhancedStore::kSamplesFile;
    file_.reset(::open(samples.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file_) throwSystemFailure("open", samples.string(), errno);
    struct stat info {};
    if (::fstat(file_.get(), &info) != 0 || !S_ISREG(info.st_mode) || frames < 0 || channels < 0 ||
        static_cast<std::uint64_t>(info.st_size) !=
            static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(channels) * 4u) {
        file_.reset();
        invalidOutput();
    }
    frames_ = frames;
    channels_ = channels;
}

PlanarAudio CleanedAudioSource::read(std::int64_t start, std::int64_t end) {
    if (start < 0 || start >= end || end > frames_) throw AudioFailure(AudioFailure::Kind::invalidSettings);
    PlanarAudio planar;
    planar.reserve(static_cast<std::size_t>(channels_));
    const auto count = static_cast<std::size_t>(end - start);
    for (int c = 0; c < channels_; ++c) {
        std::vector<float> samples(count);
        const auto offset = static_cast<off_t>((start + static_cast<std::int64_t>(c) * frames_) * 4);
        if (!samplefile::readAt(file_.get(), samples, offset, EnhancedStore::kSamplesFile)) invalidOutput();
        for (const float value : samples)
            if (!std::isfinite(value)) invalidOutput();
        planar.push_back(std::move(samples));
    }
    return planar;
}

}  // namespace bc
