#pragma once
// The cleaned audio of one recording with one model, read straight from its
// finished enhanced store. Only reads: a partial, stale or damaged store is
// refused when opening, never repaired here.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Media/SpeechModel.h"
#include "platform/fs/SafeFiles.h"

namespace bc {

class CleanedAudioSource : public AudioBlockSource {
public:
    // The store of cacheKey + the model's suffix under the user's caches (or
    // under `root`). AudioFailure::invalidOutput unless its record matches
    // the recording's chunk plan and model tag, lists every chunk and its
    // sample file has the exact size; file errors opening it pass unchanged.
    CleanedAudioSource(std::string_view cacheKey, SpeechModel model, std::int64_t frames, int channels);
    CleanedAudioSource(std::string_view cacheKey, SpeechModel model, std::int64_t frames, int channels,
                       const std::filesystem::path& root);

    std::int64_t frames() const override { return frames_; }
    int channels() const override { return channels_; }
    // [start, end) with 0 <= start < end <= frames, else invalidSettings;
    // a short read or a NaN or infinity in the range is invalidOutput.
    // Positioned reads: safe from several threads at once.
    PlanarAudio read(std::int64_t start, std::int64_t end) override;

private:
    std::int64_t frames_ = 0;
    int channels_ = 0;
    fs::UniqueFd file_;
};

}  // namespace bc
