#pragma once
// AAC in an MPEG-4 audio file (".m4a"), encoded by FFmpeg. The movie
// timescale equals the sample rate, so the stored length is exact to the frame.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace bc::media {

class AacFileWriter {
public:
    // Creates `path` exclusively (SystemFailure with EEXIST when it exists).
    AacFileWriter(const std::filesystem::path& path, int channels, double sampleRate, int bitRate);
    ~AacFileWriter();
    AacFileWriter(const AacFileWriter&) = delete;
    AacFileWriter& operator=(const AacFileWriter&) = delete;

    // Write errors keep their errno.
    void write(const std::vector<std::span<const float>>& planar);
    // Flushes the encoder and finishes the file.
    void close();
    std::int64_t framesWritten() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bc::media
