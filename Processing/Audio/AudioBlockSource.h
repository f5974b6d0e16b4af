#pragma once
// Everything readable as audio of the program's convention: 48 kHz, 32-bit
// float, channel-planar, one or two channels.

#include <cstdint>
#include <vector>

namespace bc {

using PlanarAudio = std::vector<std::vector<float>>;

constexpr double kProcessingSampleRate = 48000.0;

class AudioBlockSource {
public:
    virtual ~AudioBlockSource() = default;
    virtual std::int64_t frames() const = 0;
    virtual int channels() const = 0;
    // Half-open range [start, end); one array per channel of end - start samples.
    virtual PlanarAudio read(std::int64_t start, std::int64_t end) = 0;
    // Whether reads may be made from several threads at once (long work then
    // reads its blocks side by side, beside their processing).
    virtual bool concurrentReads() const { return false; }
};

}  // namespace bc
