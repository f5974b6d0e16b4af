#pragma once
// The cleaned audio of one recording with one model, read straight from its
// finished enhanced store. Only reads: a partial, stale or damaged store is
// refused when opening or reading, never repaired here (the enhancement
// service cleans damaged chunks again when it prepares the store).

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Processing/Audio/ChunkPlan.h"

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
    // a short read or a NaN or infinity in the range is invalidOutput, and
    // so is a chunk of the range whose samples differ from the digest the
    // record keeps (each chunk is checked whole, once).
    // Positioned reads: safe from several threads at once.
    PlanarAudio read(std::int64_t start, std::int64_t end) override;
    bool concurrentReads() const override { return true; }

private:
    void requireIntact(std::int64_t start, std::int64_t end);

    std::int64_t frames_ = 0;
    int channels_ = 0;
    fs::UniqueFd file_;
    ChunkPlan plan_;
    std::map<std::int64_t, std::string> digests_;
    std::mutex verifiedLock_;
    std::vector<bool> verified_;
};

}  // namespace bc
