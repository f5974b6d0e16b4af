#pragma once
// What the preview model needs of its audio driver; PlaybackAudioDriver is
// the one real implementation, tests hand the model a fake. Renditions are
// named by their place in the fixed order of the six cleaned renditions
// (studio plain, studio polished, enhance plain, enhance polished, fast
// plain, fast polished: 0 ... 5).

#include "Processing/Audio/AudioBlockSource.h"
#include "platform/concurrency/Task.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace bc::playback {

class PreviewAudio {
public:
    static constexpr int kRenditions = 6;
    using Renditions = std::map<int, std::shared_ptr<AudioBlockSource>>;

    struct Timing {
        std::uint64_t host = 0;  // host time (the output's clock, ns) at which the recording starts to render
        double latency = 0;  // seconds from rendering to hearing: the first sample is heard at host + latency
        bool silent = false;  // playing through the silent fallback: no device could be opened
    };

    struct Position {
        double seconds = 0;
        bool isPlaying = false;
    };

    virtual ~PreviewAudio() = default;

    virtual Task<void> load(std::shared_ptr<AudioBlockSource> original, Renditions renditions,
                            std::function<void()> onInterruption) = 0;
    virtual Task<void> add(int rendition, std::shared_ptr<AudioBlockSource> source) = 0;
    virtual Task<Timing> play(double seconds, std::function<void()> completed, std::function<void()> failed) = 0;
    virtual void stop(bool clear) = 0;
    virtual void setVolumes(float original, const std::map<int, float>& renditions) = 0;
    virtual std::optional<Position> position() const = 0;
};

}  // namespace bc::playback
