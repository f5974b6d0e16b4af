#pragma once
// The reader behind the studio and Enhance engines: a prepared 48 kHz file
// read in windows of all channels, the last window kept, so that the engines'
// many small requests for one channel after another cost one file read.
// Used by one task at a time; not locked.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "Processing/Audio/AudioBlockSource.h"
#include "platform/media/AudioFile.h"

namespace bc {

class StudioSource final : public AudioBlockSource {
public:
    // Opens the file; its length must be `frames`, with `channels` channels
    // at 48 kHz, else AudioFailure::invalidOutput (errors opening it pass).
    StudioSource(const std::filesystem::path& url, std::int64_t frames, int channels);

    std::int64_t frames() const override { return frames_; }
    int channels() const override { return channels_; }

    // Channel `channel`, samples [start, end): from the kept window when it
    // covers them, else read (every channel) and kept. A request outside the
    // source is AudioFailure::invalidSettings.
    std::vector<float> samples(int channel, std::int64_t start, std::int64_t end);

    // [start, end) of every channel from the file, all finite (else
    // AudioFailure::nonfiniteInput); a short read is AudioFailure::invalidOutput.
    PlanarAudio read(std::int64_t start, std::int64_t end) override;

    // Reads that reached the file.
    int fileReads() const noexcept { return fileReads_; }

private:
    struct Window {
        std::int64_t start = 0;
        std::int64_t end = 0;
        PlanarAudio data;
    };

    std::int64_t frames_;
    int channels_;
    media::AudioFileReader file_;
    std::optional<Window> cached_;
    int fileReads_ = 0;
};

}  // namespace bc
