/*
 * Runs one recording's preview on the main thread: it hands the sources to the audio driver,
 * starts the picture in time with the sound and turns listening choices into short volume fades. A
 * finished load comes first; play then spawns startSequence, which readies the picture, and
 * startAudio, which starts the driver and the tick that moves the playhead. pause ends every run
 * by taking a fresh playbackID_, so callbacks and coroutines holding an older token drop their
 * results. Coroutines also carry a weak life_, because they can resume after the model is gone.
 */
#include "BrindlecoveDirect/Playback/SpeechPlayback.h"

#include "BrindlecoveDirect/Playback/CallbackAwaiter.h"
#include "BrindlecoveDirect/Playback/PicturePlayer.h"
#include "BrindlecoveDirect/Playback/PlaybackAudioDriver.h"
#include "BrindlecoveDirect/Playback/PlaybackStrings.h"
#include "BrindlecoveDirect/Playback/VariantMix.h"
#include "Processing/Audio/AudioFailure.h"
#include "Processing/Media/MediaFailure.h"
#include "platform/concurrency/Sleep.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace bc::playback {

namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(33);
constexpr auto kFadeStep = std::chrono::milliseconds(3);
// The first step is applied at once and the other nine follow 3 ms apart, so a fade reaches its
// target after about 27 ms.
constexpr int kFadeSteps = 10;
constexpr auto kReadyPoll = std::chrono::milliseconds(10);
// 500 polls 10 ms apart give the picture about 5 seconds to become ready.
constexpr int kReadyPolls = 500;
constexpr std::int32_t kTimescale = 48000;

media::MediaTime itemTime(double seconds) { return media::MediaTime::fromSeconds(seconds, kTimescale); }

}  // namespace

SpeechPlayback::SpeechPlayback(MainExecutor& executor, QObject* parent)
    : SpeechPlayback(executor, Parts{}, parent) {}

SpeechPlayback::SpeechPlayback(MainExecutor& executor, Parts parts, QObject* parent)
    : PreviewPlayback(parent),
      executor_(executor),
      audio_(std::move(parts.audio)),
      video_(std::move(parts.video)),
      clock_(parts.clock != nullptr ? *parts.clock : steadyClock()) {
    if (!audio_) audio_ = std::make_unique<PlaybackAudioDriver>();
    if (!video_) {
        // Null when another audio part was passed in; both clocks then stay empty. The lambdas
        // below keep this bare pointer, so the picture must not call them once audio_ is gone.
        auto* driver = dynamic_cast<PlaybackAudioDriver*>(audio_.get());
        // The picture follows the sound as heard, on the output's clock (the
        // one the start's host time is given on); without the real driver it
        // follows the host clock alone.
        PicturePlayer::AudioClock audioClock;
        PicturePlayer::HostClock hostClock;
        if (driver != nullptr) {
            audioClock = [driver]() -> std::optional<double> {
                const auto position = driver->position();
                if (!position || !position->isPlaying) return std::nullopt;
                return position->seconds;
            };
            hostClock = [driver] {
                const audio::AudioOutput* output = driver->output();
                // The driver has no output before its first load, so the monotonic clock stands in
                // until then.
                return output != nullptr ? output->now() : audio::monotonicNanos();
            };
        }
        video_ = std::make_unique<PicturePlayer>(std::move(audioClock), std::move(hostClock));
    }
}

SpeechPlayback::~SpeechPlayback() {
    // Goes first: actions already posted, and coroutines resumed by the cancels below, then find
    // the life expired and leave the members alone.
    life_.reset();
    for (auto* task : {&startTask_, &tickTask_, &fadeTask_}) {
        if (*task) (*task)->cancel();
    }
    audio_->stop(true);
    video_->replaceItem(std::nullopt);
}

std::function<void(std::function<void()>)> SpeechPlayback::mainPoster() const {
    // Holds the executor and the model's life, not the model: the driver may
    // call in while the model is being destroyed.
    return [executor = &executor_, life = WeakLife(life_)](std::function<void()> action) {
        executor->post([life, action = std::move(action)] {
            // Tested when the action runs, not when it is posted, since the model can be destroyed
            // in between.
            if (life.lock()) action();
        });
    };
}

void SpeechPlayback::setFrameSink(std::shared_ptr<FrameSink> sink) {
    sink_ = sink;
    video_->setSink(std::move(sink));
}

// --- listening choice

void SpeechPlayback::setCleaned(bool cleaned) {
    assign(cleaned_, cleaned, Field::cleaned);
    applyVolumes();
}

void SpeechPlayback::setAmount(float amount) {
    assign(amount_, amount, Field::amount);
    applyVolumes();
}

void SpeechPlayback::setPolish(bool polish) {
    assign(polish_, polish, Field::polish);
    applyVolumes();
}

void SpeechPlayback::setMatchLoudness(bool match) {
    assign(matchLoudness_, match, Field::matchLoudness);
    applyVolumes();
}

void SpeechPlayback::setLoop(bool loop) { assign(loop_, loop, Field::loop); }

// The preference counts only while the active model has a polished variant; otherwise the plain
// one is chosen, without changing polish_.
bool SpeechPlayback::playsPolished() const { return polish_ && polishedModels_.count(activeModel_) > 0; }

void SpeechPlayback::selectModel(SpeechModel model) {
    // Only a model with a plain variant can become active; a request for another one changes
    // nothing.
    if (loadedModels_.count(model) == 0) return;
    assign(activeModel_, model, Field::activeModel);
    applyVolumes();
}

void SpeechPlayback::dropPolished(SpeechModel model) {
    if (polishedModels_.count(model) == 0) return;
    auto models = polishedModels_;
    models.erase(model);
    assign(polishedModels_, models, Field::polishedModels);
    // The driver keeps its source. Only the bookkeeping goes, and applyVolumes must follow it so
    // that the mix is chosen without the polished variant.
    energies_.erase(renditionIndex(model, true));
    mixGains_.erase(model);
    applyVolumes();
}

// Gathers the choices and energies into one MixChoice, lets mixVolumes compute the target volumes
// and spawns a fade towards them. The fade starts from the volumes last sent, so one that
// interrupts another carries on from where that one stopped, without a jump.
void SpeechPlayback::applyVolumes() {
    if (fadeTask_) fadeTask_->cancel();
    MixChoice choice;
    choice.cleaned = cleaned_;
    choice.amount = amount_;
    choice.matchLoudness = matchLoudness_;
    choice.activeModel = activeModel_;
    choice.playsPolished = playsPolished();
    choice.activeLoaded = loadedModels_.count(activeModel_) > 0 || polishedModels_.count(activeModel_) > 0;
    const auto energy = energies_.find(renditionIndex(activeModel_, choice.playsPolished));
    choice.hasEnergy = energy != energies_.end();
    if (choice.hasEnergy) choice.energy = energy->second;
    choice.originalEnergy = originalEnergy_;
    if (const auto gain = mixGains_.find(activeModel_); choice.playsPolished && gain != mixGains_.end())
        choice.polishGain = float(std::pow(10.0, gain->second(activeModel_.effectiveAmount(amount_)) / 20.0));
    const MixVolumes target = mixVolumes(choice);
    std::map<int, float> to;
    // Each of the six places gets a target, loaded or not, so a rendition heard until now is faded
    // too.
    for (int index = 0; index < PreviewAudio::kRenditions; ++index) to[index] = target.renditions[std::size_t(index)];
    fadeTask_ = spawn(executor_, [this, life = WeakLife(life_), from = originalVolume_, fromMap = cleanedVolumes_,
                                  toOriginal = target.original, to = std::move(to)]() {
        return fade(life, from, fromMap, toOriginal, to);
    });
}

// Moves all volumes in equal steps: from 0.8 to 0.2, step 5 of 10 sends 0.5. The maps are taken by
// value because the coroutine needs them across its waits.
Task<void> SpeechPlayback::fade(WeakLife life, float fromOriginal, std::map<int, float> fromRenditions, float toOriginal,
                                std::map<int, float> toRenditions) {
    for (int k = 1; k <= kFadeSteps; ++k) {
        // Checked before members are touched, as the model may have gone during the last wait.
        if (isCancelled() || life.expired()) co_return;
        const float f = float(k) / float(kFadeSteps);
        originalVolume_ = fromOriginal + f * (toOriginal - fromOriginal);
        std::map<int, float> volumes;
        for (const auto& [index, to] : toRenditions) {
            const auto start = fromRenditions.find(index);
            // A rendition with no earlier volume rises from silence; load empties the map for
            // this.
            const float from = start != fromRenditions.end() ? start->second : 0.0f;
            volumes[index] = from + f * (to - from);
        }
        cleanedVolumes_ = volumes;
        audio_->setVolumes(originalVolume_, cleanedVolumes_);
        try {
            co_await sleepFor(kFadeStep, clock_);
        } catch (const CancellationError&) {
            co_return;
        }
    }
}

// --- loading

Task<void> SpeechPlayback::load(std::shared_ptr<AudioBlockSource> original, std::shared_ptr<AudioBlockSource> cleaned,
                                SpeechModel model, MediaService::PreviewEnergy energy,
                                std::optional<std::filesystem::path> video) {
    // Comes before the checks, so a refused load still leaves nothing loaded. Its pause also sets
    // the token remembered next; a later pause, seek or unload changes that token and makes this
    // load end as cancelled.
    unload();
    const std::uint64_t remembered = playbackID_;
    if (!original || !cleaned || original->frames() < 1 || cleaned->frames() != original->frames() ||
        cleaned->channels() != original->channels()) {
        throw AudioFailure(AudioFailure::Kind::invalidOutput);
    }
    reportedAudition_ = false;
    assign(duration_, double(original->frames()) / kProcessingSampleRate, Field::duration);
    originalEnergy_ = energy.original;
    energies_.clear();
    mixGains_.clear();
    energies_[renditionIndex(model, false)] = energy;
    assign(activeModel_, model, Field::activeModel);
    assign(loadedModels_, ModelSet{model}, Field::loadedModels);
    assign(polishedModels_, ModelSet{}, Field::polishedModels);
    cleanedVolumes_.clear();

    const WeakLife life = life_;
    auto interruption = [this, post = mainPoster()] {
        post([this] {
            // An output lost while nothing plays or starts needs no message.
            if (!isPlaying_ && !isStarting_) return;
            pause();
            setFailure(texts::kOutputChanged);
        });
    };
    PreviewAudio::Renditions renditions;
    renditions[renditionIndex(model, false)] = cleaned;
    co_await audio_->load(original, std::move(renditions), std::move(interruption));
    if (isCancelled() || playbackID_ != remembered) throw CancellationError();
    // The picture is replaced only once the driver has accepted the sources.
    video_->replaceItem(video);
    if (video_->hasItem()) {
        PreviewPicture* picture = video_.get();
        // The seek's result is ignored: a picture that can't be shown doesn't fail the load, and
        // startSequence judges it when playback starts.
        co_await awaitCallback<bool>([picture](std::function<void(bool)> done) { picture->seek(itemTime(0), done); });
        if (life.expired()) throw CancellationError();
    }
    if (isCancelled() || playbackID_ != remembered) throw CancellationError();
    // Set last, because play and add refuse to work until it is true.
    assign(ready_, true, Field::ready);
    applyVolumes();
}

Task<void> SpeechPlayback::add(PlaybackVariant variant, std::shared_ptr<AudioBlockSource> source,
                               MediaService::PreviewEnergy energy) {
    // Exact comparison of doubles works here: duration_ came from the same division, so equal
    // frame counts give equal values. Channels are left to the driver.
    if (!ready_ || !source || double(source->frames()) / kProcessingSampleRate != duration_) {
        throw AudioFailure(AudioFailure::Kind::invalidOutput);
    }
    pause();
    const WeakLife life = life_;
    // The bookkeeping follows this wait, so when the driver refuses the source, energies, gains
    // and model sets stay as they were.
    co_await audio_->add(renditionIndex(variant.model, variant.polished), source);
    if (life.expired()) co_return;
    energies_[renditionIndex(variant.model, variant.polished)] = energy;
    if (variant.polished) {
        // Without a gain function an older one is erased, or it would be applied to the new
        // source.
        if (variant.mixGainDB) mixGains_[variant.model] = variant.mixGainDB;
        else mixGains_.erase(variant.model);
        auto models = polishedModels_;
        models.insert(variant.model);
        assign(polishedModels_, models, Field::polishedModels);
    } else {
        auto models = loadedModels_;
        models.insert(variant.model);
        assign(loadedModels_, models, Field::loadedModels);
    }
    applyVolumes();
}

// Clears what belongs to the recording; the active model and the listening choices stay.
void SpeechPlayback::unload() {
    pause();
    if (fadeTask_) fadeTask_->cancel();
    assign(ready_, false, Field::ready);
    assign(loadedModels_, ModelSet{}, Field::loadedModels);
    assign(polishedModels_, ModelSet{}, Field::polishedModels);
    energies_.clear();
    mixGains_.clear();
    setFailure(std::nullopt);
    setPosition(0);
    assign(duration_, 0.0, Field::duration);
    audio_->stop(true);
    video_->replaceItem(std::nullopt);
}

// --- transport

void SpeechPlayback::pause() {
    // Comes first, so whatever the steps below set off already counts as belonging to an old run.
    playbackID_ = freshToken();
    // Must precede the picture's cancels: they can report an unfinished seek or preroll, and the
    // start then has to find itself cancelled instead of showing a failure.
    if (startTask_) startTask_->cancel();
    startTask_.reset();
    video_->cancelPendingPrerolls();
    video_->cancelPendingSeeks();
    assign(isStarting_, false, Field::isStarting);
    assign(isPlaying_, false, Field::isPlaying);
    if (tickTask_) tickTask_->cancel();
    tickTask_.reset();
    audio_->stop(false);
    video_->pause();
}

void SpeechPlayback::seek(double seconds) {
    // Read before pause clears it.
    const bool wasPlaying = isPlaying_;
    pause();
    // NaN would pass through clamp, so it becomes 0. With a duration of 10, -3 gives 0 and 12
    // gives 10; if playback was running, play then rewinds from 10 to the beginning.
    const double target = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, duration_);
    setPosition(target);
    if (video_->hasItem()) video_->seek(itemTime(position_), {});
    if (wasPlaying) play();
}

void SpeechPlayback::play() {
    if (!ready_ || isPlaying_ || isStarting_) return;
    setFailure(std::nullopt);
    // Within a millisecond of the end counts as the end: with a duration of 10, 9.9995 starts over
    // and 9.99 plays on.
    if (position_ >= duration_ - 0.001) setPosition(0);
    // Set before the task is spawned, so a second play in the meantime returns at once.
    assign(isStarting_, true, Field::isStarting);
    startTask_ = spawn(executor_, [this, life = WeakLife(life_)] { return startSequence(life); });
}

// With a picture, waits for readiness, seeks exactly, prerolls from that frame and only then
// starts the sound; without one it goes straight to the sound.
Task<void> SpeechPlayback::startSequence(WeakLife life) {
    try {
        if (video_->hasItem()) {
            PreviewPicture* picture = video_.get();
            for (int polls = 0;; ++polls) {
                if (polls == kReadyPolls) {
                    // One last look after the final wait, in which the picture may have become
                    // ready.
                    if (picture->itemStatus() == PreviewPicture::Status::readyToPlay &&
                        picture->playerStatus() == PreviewPicture::Status::readyToPlay) {
                        break;
                    }
                    throw MediaFailure::invalidVideo();
                }
                checkCancellation();
                if (picture->itemStatus() == PreviewPicture::Status::failed) {
                    throw MediaFailure::invalidVideo();
                }
                if (picture->itemStatus() == PreviewPicture::Status::readyToPlay &&
                    picture->playerStatus() == PreviewPicture::Status::readyToPlay) {
                    break;
                }
                co_await sleepFor(kReadyPoll, clock_);
                if (life.expired()) co_return;
            }
            const media::MediaTime at = itemTime(position_);
            const bool sought = co_await awaitCallback<bool>(
                [picture, at](std::function<void(bool)> done) { picture->seek(at, std::move(done)); });
            if (life.expired()) co_return;
            // Tested before the result: a seek cut short by pause ends the start quietly, while
            // any other unfinished seek is a failure.
            checkCancellation();
            if (!sought) throw MediaFailure::invalidVideo();
            const bool prerolled = co_await awaitCallback<bool>(
                [picture](std::function<void(bool)> done) { picture->preroll(1.0, std::move(done)); });
            if (life.expired()) co_return;
            checkCancellation();
            if (!prerolled) throw MediaFailure::invalidVideo();
        }
        checkCancellation();
        co_await startAudio(life);
        if (life.expired()) co_return;
        // startAudio has set isPlaying_ by now, so the two flags are never both false in between
        // and play can't start a second run.
        assign(isStarting_, false, Field::isStarting);
    } catch (const CancellationError&) {
        // pause() has already reset the model.
    } catch (...) {
        if (life.expired() || isCancelled()) co_return;
        assign(isStarting_, false, Field::isStarting);
        setFailure(texts::kStartFailed);
    }
}

Task<void> SpeechPlayback::startAudio(WeakLife life) {
    if (!ready_) co_return;
    const std::uint64_t token = freshToken();
    playbackID_ = token;
    auto completed = [this, token, post = mainPoster()] {
        post([this, token] {
            // tick can notice the same end. Whichever comes first pauses, which changes the token,
            // and the other then does nothing.
            if (token == playbackID_ && isPlaying_) endOfPlayback();
        });
    };
    auto failed = [this, token, post = mainPoster()] {
        post([this, token] {
            // Unlike completion, this also counts before isPlaying_ is set; the pause then cancels
            // the start still under way.
            if (token != playbackID_) return;
            pause();
            setFailure(texts::kReadFailed);
        });
    };
    // Kept across the wait so that sound and picture start from the same time.
    const double at = position_;
    const PreviewAudio::Timing timing = co_await audio_->play(at, std::move(completed), std::move(failed));
    if (life.expired()) co_return;
    checkCancellation();
    if (playbackID_ != token) throw CancellationError();
    if (video_->hasItem()) {
        // Moves the picture from the moment of rendering to that of hearing: a latency of 0.02 s
        // adds 20,000,000 ns. Negative values become 0, as the result is unsigned.
        const auto latency = std::uint64_t(std::llround(std::max(timing.latency, 0.0) * 1e9));
        video_->startAt(itemTime(at), timing.host + latency);
    }
    assign(isPlaying_, true, Field::isPlaying);
    if (timing.silent) setFailure(texts::kSilentOutput);
    if (tickTask_) tickTask_->cancel();
    tickTask_ = spawn(executor_, [this, life, token] { return tick(life, token); });
}

// Copies the heard position to the playhead about every 33 ms until the run ends, checking life
// and token again wherever other code may have run.
Task<void> SpeechPlayback::tick(WeakLife life, std::uint64_t token) {
    for (;;) {
        if (isCancelled()) co_return;
        try {
            co_await sleepFor(kTickInterval, clock_);
        } catch (const CancellationError&) {
            co_return;
        }
        if (isCancelled() || life.expired() || !isPlaying_) co_return;
        // The driver's position never waits: read on this thread.
        const auto heard = audio_->position();
        if (!heard) co_return;
        if (playbackID_ != token || !isPlaying_) co_return;
        setPosition(std::min(heard->seconds, duration_));
        // Due at half a second, or halfway through a recording shorter than one second: 0.6 s
        // gives 0.3. It tests the playhead, not the time listened, so a start further in reports
        // on the first tick.
        if (!reportedAudition_ && cleaned_ && amount_ > 0 && position_ >= std::min(0.5, duration_ / 2)) {
            // Set before the call, so the callback can't be reached twice; load resets it.
            reportedAudition_ = true;
            if (onAudition_) onAudition_();
            // The callback may have paused or destroyed the model.
            if (life.expired() || playbackID_ != token) co_return;
        }
        if (heard->isPlaying) continue;
        // Stopped short of the end: a read failure or a lost device, whose
        // own callbacks report it. Only a playhead at the end is the end.
        if (position_ >= duration_ - 0.001) endOfPlayback();
        co_return;
    }
}

void SpeechPlayback::endOfPlayback() {
    const bool looping = loop_;
    // Also cancels the tick that may be calling this, which returns right afterwards.
    pause();
    // Without looping the playhead rests at the end, from where the next play rewinds. A loop goes
    // through the whole start again, picture seek and preroll included.
    setPosition(looping ? 0.0 : duration_);
    if (looping) play();
}

}  // namespace bc::playback
