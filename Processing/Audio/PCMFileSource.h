#pragma once
// A prepared 48 kHz float file (normally "original.caf") read as a source.

#include <filesystem>
#include <mutex>

#include "Processing/Audio/AudioBlockSource.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/media/AudioFile.h"

namespace bc {

class PCMFileSource : public AudioBlockSource {
public:
    // Errors opening the file pass unchanged; a file that is not 48 kHz,
    // is empty or is not mono or stereo is AudioFailure::invalidOutput.
    explicit PCMFileSource(const std::filesystem::path& path);

    std::int64_t frames() const override { return frames_; }
    int channels() const override { return channels_; }
    // [start, end) with start >= 0, start < end <= frames, else
    // invalidSettings. Reads from several threads are serialised.
    PlanarAudio read(std::int64_t start, std::int64_t end) override;
    // The same, checking `cancelled` before every 16,384-frame piece.
    PlanarAudio read(std::int64_t start, std::int64_t end, const CancellationCheck& cancelled);

private:
    std::int64_t frames_ = 0;
    int channels_ = 0;
    media::AudioFileReader file_;
    std::mutex lock_;
};

// `source.read(start, end)`, checking `cancelled` before and after; a
// PCMFileSource checks it before every piece, so a long block of a file
// stops within one piece.
PlanarAudio readCancellable(AudioBlockSource& source, std::int64_t start, std::int64_t end, const CancellationCheck& cancelled);

}  // namespace bc
