/*
 * Plays a recording and its renditions in step by feeding blocks to a mixer that an audio output
 * pulls from. Loading, starting and reading blocks run on queue_, while stop() and setVolumes()
 * reach the mixer directly from the caller. A play reads the first blocks, starts the output and
 * schedules the run; from then on the watcher thread posts watch(), which reads one more block for
 * each one heard. The run number held in token_ ties blocks to their play, so those of an earlier
 * one are ignored. A recording must be loaded before add() or play().
 */
#include "BrindlecoveDirect/Playback/PlaybackAudioDriver.h"

#include "BrindlecoveDirect/Playback/PlaybackFailure.h"
#include "platform/audio/NullOutput.h"
#include "platform/audio/SystemOutput.h"
#include "platform/concurrency/RunBlocking.h"

#include <algorithm>
#include <cmath>

namespace bc::playback {

namespace {

using Corrupt = PreviewAudioFailure;
constexpr auto kCorrupt = PreviewAudioFailure::Code::fileReadCorruptFile;

// A straight ramp over n samples from 0 to one step short of 1, n = 240, or
// half of a shorter block (none for a single frame).
void applyFades(std::vector<float>& samples, bool fadeIn, bool fadeOut) {
    const std::size_t count = samples.size();
    const std::size_t n = count >= 480 ? 240 : count / 2;
    // For 480 frames the gain runs 0, 1/240, up to 239/240 over frames 0 to 239, and mirrored over
    // 479 down to 240. Since n is at most half the block, a block that is both first and last has
    // no sample faded twice.
    for (std::size_t j = 0; j < n; ++j) {
        const float gain = float(j) / float(n);
        if (fadeIn) samples[j] *= gain;
        if (fadeOut) samples[count - 1 - j] *= gain;
    }
}

}  // namespace

// Lets an output's interruption reach the queue only while the driver lives.
class PlaybackAudioDriver::InterruptionRelay {
public:
    explicit InterruptionRelay(PlaybackAudioDriver* driver) : driver_(driver) {}
    // The outputs' handlers share ownership of the relay, so it can outlive the driver. Holding
    // the mutex while posting makes detach() wait for a relay under way; after that driver_ is
    // null and nothing more is posted.
    void relay() {
        std::lock_guard lock(mutex_);
        if (driver_ != nullptr) driver_->queue_.post([driver = driver_] { driver->interrupted(); });
    }
    void detach() {
        std::lock_guard lock(mutex_);
        driver_ = nullptr;
    }

private:
    std::mutex mutex_;
    PlaybackAudioDriver* driver_;
};

PlaybackAudioDriver::PlaybackAudioDriver() : PlaybackAudioDriver(Options{}) {}

PlaybackAudioDriver::PlaybackAudioDriver(Options options)
    : options_(std::move(options)), relay_(std::make_shared<InterruptionRelay>(this)) {
    if (!options_.device) options_.device = audio::makeSystemOutput;
    if (!options_.fallback) options_.fallback = [] { return std::make_unique<audio::NullOutput>(); };
    // With watch off there is no thread, and played blocks are followed up when sync() is called.
    if (options_.watch) watcher_ = std::thread([this] { watcherLoop(); });
}

PlaybackAudioDriver::~PlaybackAudioDriver() {
    {
        std::lock_guard lock(watcherMutex_);
        watcherStopping_ = true;
    }
    watcherWake_.notify_all();
    // The order matters: first the watcher ends and the relay is detached, so neither posts more
    // work, and then the final job stops the output on the queue while the members still exist.
    if (watcher_.joinable()) watcher_.join();
    relay_->detach();
    queue_.submit([this] {
        stopNodes();
        mixer_.collect([](audio::ReturnedGroup&&) {});
    }).get();
}

// --- operations

Task<void> PlaybackAudioDriver::load(std::shared_ptr<AudioBlockSource> original, Renditions renditions,
                                     std::function<void()> onInterruption) {
    // The parameters live in the coroutine's frame, which stays suspended while the queue works,
    // so the lambda can refer to them.
    co_await runBlocking(queue_, [&] { loadNow(std::move(original), std::move(renditions), std::move(onInterruption)); });
}

Task<void> PlaybackAudioDriver::add(int rendition, std::shared_ptr<AudioBlockSource> source) {
    co_await runBlocking(queue_, [&] { addNow(rendition, std::move(source)); });
}

Task<PlaybackAudioDriver::Timing> PlaybackAudioDriver::play(double seconds, std::function<void()> completed,
                                                            std::function<void()> failed) {
    co_return co_await runBlocking(queue_, [&] { return playNow(seconds, std::move(completed), std::move(failed)); });
}

void PlaybackAudioDriver::stop(bool clear) {
    {
        std::lock_guard lock(positionLock_);
        // Makes position() report not playing at once, ahead of the queued part of the stop. The
        // next play clears it.
        stopRequested_ = true;
    }
    mixer_.halt();
    running_ = false;
    // Not waited for. Without clear the recording stays loaded and can be played again; with it, a
    // later play throws until something is loaded.
    queue_.post([this, clear] {
        stopNodes();
        if (!clear) return;
        {
            std::lock_guard lock(positionLock_);
            positionInfo_.reset();
        }
        original_.reset();
        renditions_.clear();
        frames_ = 0;
        channels_ = 0;
    });
}

void PlaybackAudioDriver::setVolumes(float original, const std::map<int, float>& renditions) {
    // Volumes given before the first load are ignored.
    if (!everLoaded_.load()) return;
    mixer_.setGain(0, original);
    for (int index = 0; index < kRenditions; ++index) {
        const auto found = renditions.find(index);
        // Slot 0 is the original, so rendition 1 goes to slot 2. A rendition left out of the map
        // is silenced rather than kept at its last gain.
        mixer_.setGain(1 + index, found != renditions.end() ? found->second : 0.0f);
    }
}

std::optional<PlaybackAudioDriver::Position> PlaybackAudioDriver::position() const {
    std::optional<PositionInfo> info;
    bool stopRequested = false;
    {
        std::lock_guard lock(positionLock_);
        info = positionInfo_;
        stopRequested = stopRequested_;
    }
    if (!info) return std::nullopt;
    std::int64_t frame = info->start;
    audio::AudioOutput* output = current_.load();
    if (output != nullptr) {
        // What the mixer heard counts just for the run being reported. Right after a new play it
        // may still describe the previous run, and the position then stays at the new start frame.
        if (const auto heard = mixer_.heard(output->now()); heard && heard->run == info->run) frame = heard->frame;
    }
    const bool playing = !stopRequested && running_.load() && output != nullptr && output->isRunning();
    return Position{std::max(0.0, double(frame) / double(audio::kOutputRate)), playing};
}

void PlaybackAudioDriver::sync() {
    queue_.submit([this] { watch(); }).get();
}

// --- on the queue

void PlaybackAudioDriver::stopNodes() {
    // The token goes first: blocks the stop gives back are outdated already.
    token_ = 0;
    mixer_.halt();
    running_ = false;
    if (audio::AudioOutput* output = current_.load()) output->stop();
    mixer_.reclaim();
    mixer_.collect([](audio::ReturnedGroup&&) {});
    pending_.clear();
    unsent_.clear();
}

audio::AudioOutput& PlaybackAudioDriver::device() {
    if (!device_) {
        device_ = options_.device();
        device_->setInterruptionHandler([relay = relay_] { relay->relay(); });
    }
    return *device_;
}

audio::AudioOutput& PlaybackAudioDriver::fallback() {
    if (!fallback_) {
        fallback_ = options_.fallback();
        fallback_->setInterruptionHandler([relay = relay_] { relay->relay(); });
    }
    return *fallback_;
}

// Makes the preferred device current, or the fallback if the device fails, and returns true for
// the fallback. A probe, used by loading, leaves neither running. Each call tries the preferred
// device first, so one that failed at load gets another chance at the next play.
bool PlaybackAudioDriver::startOutput(bool probe) {
    audio::AudioOutput& preferred = device();
    try {
        preferred.start(mixer_);
        current_ = &preferred;
        if (probe) preferred.stop();
        return false;
    } catch (const audio::AudioOutputFailure& failure) {
        // A device that opened but won't start is reported, except by a load,
        // which must leave the recording playable.
        if (failure.kind() == audio::AudioOutputFailure::Kind::wontStart && !probe) throw;
    }
    audio::AudioOutput& silent = fallback();
    if (!probe) silent.start(mixer_);
    current_ = &silent;
    return true;
}

void PlaybackAudioDriver::loadNow(std::shared_ptr<AudioBlockSource> original, Renditions renditions,
                                  std::function<void()> onInterruption) {
    stopNodes();
    // The original and all renditions are checked before anything is stored. A refused load
    // therefore leaves the previous recording in place, though stopped.
    if (!original || original->frames() < 1 || original->channels() < 1 ||
        original->channels() > audio::kMaxRecordingChannels) {
        throw Corrupt(kCorrupt);
    }
    for (const auto& [index, source] : renditions) {
        if (index < 0 || index >= kRenditions || !source || source->frames() != original->frames() ||
            source->channels() != original->channels()) {
            throw Corrupt(kCorrupt);
        }
    }
    frames_ = original->frames();
    channels_ = original->channels();
    original_ = std::move(original);
    renditions_ = std::move(renditions);
    everLoaded_ = true;
    // Renditions start silent, until setVolumes() gives them a gain.
    for (int index = 0; index < kRenditions; ++index) mixer_.setGain(1 + index, 0.0f);
    startOutput(true);
    onInterruption_ = std::move(onInterruption);
}

void PlaybackAudioDriver::addNow(int rendition, std::shared_ptr<AudioBlockSource> source) {
    if (!original_ || rendition < 0 || rendition >= kRenditions || !source || source->frames() != frames_ ||
        source->channels() != channels_) {
        throw Corrupt(kCorrupt);
    }
    // Blocks already read ahead have no samples for the new source, so playback stops here and the
    // caller has to play again. A source already at this index is replaced.
    stopNodes();
    renditions_[rendition] = std::move(source);
}

PlaybackAudioDriver::Timing PlaybackAudioDriver::playNow(double seconds, std::function<void()> completed,
                                                         std::function<void()> failed) {
    if (!original_) throw PreviewAudioFailure(PreviewAudioFailure::Code::fileReadUnknown);
    stopNodes();
    const double wanted = std::isfinite(seconds) ? std::trunc(seconds * audio::kOutputRate) : 0.0;
    // Loading guarantees at least one frame, so the upper bound is not below 0. For a recording of
    // 1000 frames, a time past the end starts at frame 999 and a negative one at 0; NaN and
    // infinity were already turned into 0.
    startFrame_ = std::int64_t(std::clamp(wanted, 0.0, double(frames_ - 1)));
    const std::uint64_t run = mixer_.newRun();
    {
        std::lock_guard lock(positionLock_);
        positionInfo_ = PositionInfo{run, startFrame_};
        stopRequested_ = false;
    }
    token_ = run;
    cursor_ = startFrame_;
    completed_ = std::move(completed);
    failed_ = std::move(failed);

    // The first blocks are read before the output starts; a failure here
    // ends play with nothing started.
    std::vector<std::unique_ptr<audio::BlockGroup>> first;
    try {
        for (int k = 0; k < kBlocksAhead; ++k) {
            if (auto block = nextBlock(run)) first.push_back(std::move(block));
        }
    } catch (...) {
        // With the token back at 0, nextBlock() and blockHeard() turn down anything of the run
        // that did not start.
        token_ = 0;
        throw;
    }
    bool silent = false;
    try {
        silent = startOutput(false);
    } catch (...) {
        token_ = 0;
        throw;
    }
    audio::AudioOutput& output = *current_.load();
    output.awaitFirstRender(kFirstRenderWait);
    // The start lies a little ahead of the output's clock, and the caller gets this same host time
    // back so that a picture can start with the sound.
    const std::uint64_t host = output.now() + kStartDelayNs;
    mixer_.startRun(run, startFrame_, host);
    for (auto& block : first) unsent_.push_back(std::move(block));
    flushUnsent();
    running_ = true;
    {
        std::lock_guard lock(watcherMutex_);  // so the watcher cannot miss the wake-up
    }
    watcherWake_.notify_all();
    return Timing{host, output.latency(), silent};
}

// Reads the next stretch of the original and every rendition into one group, so they cannot drift
// apart. Ranges exclude their end: were kBlockFrames 1000, 2500 remaining frames would give blocks
// of 1000, 1000 and 500, the third marked last. Returns null at the end of the recording or for an
// outdated run.
std::unique_ptr<audio::BlockGroup> PlaybackAudioDriver::nextBlock(std::uint64_t run) {
    if (run != token_ || !original_ || cursor_ >= frames_) return nullptr;
    const std::int64_t start = cursor_;
    const std::int64_t end = std::min(cursor_ + kBlockFrames, frames_);
    cursor_ = end;  // moves first: a block that fails is not read again
    auto group = std::make_unique<audio::BlockGroup>();
    group->run = run;
    group->start = start;
    group->frames = end - start;
    group->last = end == frames_;
    group->channels = channels_;
    // The fades apply to the first block of a play and the last of the recording; blocks between
    // them join without a dip.
    const bool fadeIn = start == startFrame_;
    const bool fadeOut = end == frames_;
    fill(*group, 0, original_->read(start, end), fadeIn, fadeOut);
    for (const auto& [index, source] : renditions_) fill(*group, 1 + index, source->read(start, end), fadeIn, fadeOut);
    return group;
}

void PlaybackAudioDriver::fill(audio::BlockGroup& group, int slot, PlanarAudio samples, bool fadeIn,
                               bool fadeOut) const {
    // A source must give exactly the recording's channels and the block's
    // frames: anything else would be copied out of bounds or put the
    // renditions out of step.
    if (samples.size() != std::size_t(group.channels)) throw Corrupt(kCorrupt);
    // All channels are checked before the first one is moved into the group.
    for (auto& channel : samples) {
        if (channel.size() != std::size_t(group.frames)) throw Corrupt(kCorrupt);
    }
    for (std::size_t c = 0; c < samples.size(); ++c) {
        auto& channel = samples[c];
        for (float& sample : channel) {
            // A NaN or infinity would otherwise spread into whatever it is mixed with.
            if (!std::isfinite(sample)) sample = 0.0f;
        }
        applyFades(channel, fadeIn, fadeOut);
        group.samples[std::size_t(slot)][c] = std::move(channel);
    }
    // One bit for each filled slot: the original and rendition 1 give 1 + 4 = 5.
    group.loaded |= 1u << slot;
}

// Stops at the first block the mixer turns down; that one and those behind it wait in order for
// the next watch().
void PlaybackAudioDriver::flushUnsent() {
    while (!unsent_.empty() && mixer_.push(unsent_.front())) unsent_.pop_front();
}

void PlaybackAudioDriver::watch() {
    mixer_.collect([this](audio::ReturnedGroup&& item) {
        // Blocks handed back unplayed or from an earlier run are dropped, so they neither trigger
        // a read nor complete the play.
        if (item.played && item.group->run == token_) {
            pending_.push_back(Pending{item.group->run, item.group->last, item.heardBy});
        }
        // The samples are freed here, on the queue.
    });
    flushUnsent();
    const std::uint64_t rendered = mixer_.framesRendered();
    // A block returned by the mixer still waits here until the rendered frame count reaches its
    // heardBy.
    while (!pending_.empty() && pending_.front().heardBy <= rendered) {
        // Copied and removed before the call, because blockHeard() can end in stopNodes(), which
        // clears pending_.
        const Pending block = pending_.front();
        pending_.erase(pending_.begin());
        blockHeard(block);
    }
}

void PlaybackAudioDriver::blockHeard(const Pending& block) {
    if (block.run != token_) return;
    if (block.last) {
        // The recording's final block has been heard, so the play is complete and there is nothing
        // more to read.
        if (completed_) completed_();
        return;
    }
    try {
        if (auto next = nextBlock(block.run)) {
            unsent_.push_back(std::move(next));
            flushUnsent();
        }
    } catch (...) {
        // A read that fails mid-play ends the run before failed_ is told, so the callback finds
        // the output already stopped.
        stopNodes();
        if (failed_) failed_();
    }
}

void PlaybackAudioDriver::interrupted() {
    if (!original_) return;
    // Sends the watcher back to idle and makes position() report not playing. The recording stays
    // loaded, so the handler can play again.
    running_ = false;
    if (onInterruption_) onInterruption_();
}

void PlaybackAudioDriver::watcherLoop() {
    std::unique_lock lock(watcherMutex_);
    while (!watcherStopping_) {
        // Idle until a run plays; then a look every few milliseconds.
        if (!running_.load()) {
            watcherWake_.wait(lock, [&] { return watcherStopping_ || running_.load(); });
        } else {
            watcherWake_.wait_for(lock, std::chrono::milliseconds(5));
        }
        if (watcherStopping_) break;
        // Allows one posted look at a time, so a queue held up by a slow read does not fill with
        // them. The flag is cleared before watch() runs, so a look that falls due meanwhile is
        // posted again.
        if (!running_.load() || watchPosted_.exchange(true)) continue;
        queue_.post([this] {
            watchPosted_ = false;
            watch();
        });
    }
}

}  // namespace bc::playback
