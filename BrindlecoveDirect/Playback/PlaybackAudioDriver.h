#pragma once
// The preview's audio driver: plays one recording's original and every loaded
// cleaned rendition at once, sample-aligned, through one mixer and one output,
// and lets the client choose what is heard by volume alone. Qt-free.
//
// Every change of the loaded sources and every block read runs on the
// driver's queue, a one-thread pool "preview-audio"; load, add and play are
// awaited there. The recording is read in blocks of one second: three are
// queued before a start, and each block heard makes the next one be read, so
// about two seconds of audio wait ahead of the output. Volumes and the halt
// of a stop go straight to the mixer, past the queue, so neither waits
// behind a slow read.
//
// Renditions are named by their place in the fixed order of the six cleaned
// renditions: studio plain, studio polished, enhance plain, enhance
// polished, fast plain, fast polished (0 ... 5).
//
// Where no audio device can be opened, the driver plays through a silent
// real-time output instead, so a recording stays playable (and its picture
// runs); every load and play tries the device first again.

#include "BrindlecoveDirect/Playback/PreviewAudio.h"
#include "Processing/Audio/AudioBlockSource.h"
#include "platform/audio/AudioOutput.h"
#include "platform/audio/PreviewMixer.h"
#include "platform/concurrency/Task.h"
#include "platform/concurrency/WorkerPool.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace bc::playback {

class PlaybackAudioDriver final : public PreviewAudio {
public:
    static constexpr std::int64_t kBlockFrames = 48000;
    static constexpr int kBlocksAhead = 3;
    // How long after play computes it the common start lies.
    static constexpr std::uint64_t kStartDelayNs = 40'000'000;
    // How long play waits for the output's first render call.
    static constexpr auto kFirstRenderWait = std::chrono::milliseconds(250);

    using OutputFactory = std::function<std::unique_ptr<audio::AudioOutput>()>;

    struct Options {
        OutputFactory device;  // the sound device; by default the system's output
        OutputFactory fallback;  // used while no device opens; by default the silent real-time output
        // Deliver heard blocks from a watcher thread every few ms. Off, only
        // sync() delivers them (offline tests step time by hand).
        bool watch = true;
    };

    PlaybackAudioDriver();
    explicit PlaybackAudioDriver(Options options);
    ~PlaybackAudioDriver() override;
    PlaybackAudioDriver(const PlaybackAudioDriver&) = delete;
    PlaybackAudioDriver& operator=(const PlaybackAudioDriver&) = delete;

    // Stops playback and replaces the whole set of sources. Fails with
    // fileReadCorruptFile when a rendition's frames or channels differ from
    // the original's, or the original has no frame or not 1 or 2 channels
    // (the earlier sources stay). `onInterruption` is called on the queue when
    // the output stopped by itself (device gone or changed).
    Task<void> load(std::shared_ptr<AudioBlockSource> original, Renditions renditions,
                    std::function<void()> onInterruption) override;
    // Adds or replaces one rendition of the loaded recording and stops
    // playback. fileReadCorruptFile without a recording or when the shape
    // differs; playback then goes on.
    Task<void> add(int rendition, std::shared_ptr<AudioBlockSource> source) override;
    // Plays from `seconds` (clamped to the recording). `completed` is called
    // once the last frame has been heard, `failed` when reading fails after
    // play returned; both on the queue, at most once per run. Fails with
    // fileReadUnknown when nothing is loaded, with the sources' failure or
    // fileReadCorruptFile when one of the first blocks can't be read, with
    // AudioOutputFailure when the device opened but won't start.
    Task<Timing> play(double seconds, std::function<void()> completed, std::function<void()> failed) override;
    // Halts at once; the rest (and, with `clear`, forgetting the sources)
    // follows on the queue. Any thread.
    void stop(bool clear) override;
    // Linear gains of the original and of each rendition (absent ones: 0),
    // from the next render call. Any thread; nothing before the first load.
    void setVolumes(float original, const std::map<int, float>& renditions) override;
    // The time of the sample being heard and whether the driver plays; none
    // before the first play and after a clearing stop. Any thread; never waits.
    std::optional<Position> position() const override;

    // Runs everything posted to the queue so far and delivers the blocks
    // heard by now. For tests and benchmarks that pump an offline output.
    void sync();
    // The output in use (device or fallback); none before the first load.
    audio::AudioOutput* output() const { return current_.load(); }
    const audio::PreviewMixer& mixer() const { return mixer_; }

private:
    struct Pending {
        std::uint64_t run = 0;
        bool last = false;
        std::uint64_t heardBy = 0;
    };
    class InterruptionRelay;

    // On the queue.
    void stopNodes();
    void loadNow(std::shared_ptr<AudioBlockSource> original, Renditions renditions,
                 std::function<void()> onInterruption);
    void addNow(int rendition, std::shared_ptr<AudioBlockSource> source);
    Timing playNow(double seconds, std::function<void()> completed, std::function<void()> failed);
    std::unique_ptr<audio::BlockGroup> nextBlock(std::uint64_t run);
    void fill(audio::BlockGroup& group, int slot, PlanarAudio samples, bool fadeIn, bool fadeOut) const;
    void watch();
    void blockHeard(const Pending& block);
    void flushUnsent();
    audio::AudioOutput& device();
    audio::AudioOutput& fallback();
    // Starts the device, else (none available) the fallback; gives whether
    // the fallback plays. With `probe` the output is stopped again at once.
    bool startOutput(bool probe);
    void interrupted();

    void watcherLoop();

    Options options_;
    audio::PreviewMixer mixer_;

    // Queue state.
    std::unique_ptr<audio::AudioOutput> device_;
    std::unique_ptr<audio::AudioOutput> fallback_;
    std::shared_ptr<AudioBlockSource> original_;
    Renditions renditions_;
    std::int64_t frames_ = 0;
    int channels_ = 0;
    std::int64_t startFrame_ = 0;
    std::int64_t cursor_ = 0;
    std::uint64_t token_ = 0;  // the run being fed; 0: none
    std::function<void()> completed_;
    std::function<void()> failed_;
    std::function<void()> onInterruption_;
    std::vector<Pending> pending_;
    std::deque<std::unique_ptr<audio::BlockGroup>> unsent_;

    // Shared.
    std::atomic<audio::AudioOutput*> current_{nullptr};
    std::atomic<bool> everLoaded_{false};
    std::atomic<bool> running_{false};
    mutable std::mutex positionLock_;
    struct PositionInfo {
        std::uint64_t run = 0;
        std::int64_t start = 0;
    };
    std::optional<PositionInfo> positionInfo_;
    bool stopRequested_ = false;
    std::shared_ptr<InterruptionRelay> relay_;

    // Watcher.
    std::mutex watcherMutex_;
    std::condition_variable watcherWake_;
    bool watcherStopping_ = false;
    std::atomic<bool> watchPosted_{false};
    std::thread watcher_;

    WorkerPool queue_{1, "preview-audio"};  // last: its remaining jobs run before the rest goes
};

}  // namespace bc::playback
