/*
 * Turns queued block groups into output audio and keeps track of which recording frame is being
 * heard. The producer's starts and groups travel through incoming_ to receive, which fills a small
 * FIFO; render mixes from its front, and giveBack sends finished or dropped groups home through
 * returned_. Along the way mark records how output frames map to recording frames. After each call
 * render looks that mapping up, shifted by the output latency, and publishes the result for heard
 * to read from other threads. Run ids only grow, so a single number, haltedThrough_, silences a
 * run and all before it.
 */
#include "platform/audio/PreviewMixer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bc::audio {

namespace {

// Earlier than any output frame, so the first segment matches every lookup. Segments placed here
// do not advance, which keeps heardAt from subtracting this value and overflowing.
constexpr std::int64_t kLongAgo = std::numeric_limits<std::int64_t>::min();

float finiteOrZero(float value) { return std::isfinite(value) ? value : 0.0f; }

// Output frames from `from` to `to` on the host clock, rounded to the nearest.
std::int64_t framesBetween(std::uint64_t from, std::uint64_t to) {
    // The signed cast makes a `to` that lies before `from` negative: 10 ms earlier gives -480
    // frames.
    const double nanos = double(std::int64_t(to - from));
    return std::llround(nanos * kOutputRate / 1e9);
}

}  // namespace

PreviewMixer::PreviewMixer() {
    for (auto& gain : gains_) gain.store(0.0f, std::memory_order_relaxed);
    // heardAt needs at least one segment, even before the first run.
    history_[0] = Segment{kLongAgo, 0, false};
    historyCount_ = 1;
}

// Needs the output stopped, as reclaim does. Groups are moved to the return ring first and freed
// as collect hands them to an empty receiver.
PreviewMixer::~PreviewMixer() {
    reclaim();
    collect([](ReturnedGroup&&) {});
}

void PreviewMixer::setGain(int slot, float gain) noexcept {
    if (slot < 0 || slot >= kMixerSlots) return;
    gains_[std::size_t(slot)].store(gain, std::memory_order_relaxed);
}

float PreviewMixer::gain(int slot) const noexcept {
    if (slot < 0 || slot >= kMixerSlots) return 0.0f;
    return gains_[std::size_t(slot)].load(std::memory_order_relaxed);
}

void PreviewMixer::halt() noexcept {
    const std::uint64_t latest = issued_.load(std::memory_order_acquire);
    std::uint64_t halted = haltedThrough_.load(std::memory_order_relaxed);
    // Raises the mark and never lowers it: a failed exchange reloads `halted`, and the loop ends
    // if another thread has already gone as far. With runs up to 5 drawn, 5 is stored, and run 6
    // will play.
    while (halted < latest && !haltedThrough_.compare_exchange_weak(halted, latest, std::memory_order_release)) {
    }
}

// Ids begin at 1, which leaves 0 to mean that no run has been started.
std::uint64_t PreviewMixer::newRun() noexcept { return issued_.fetch_add(1, std::memory_order_acq_rel) + 1; }

bool PreviewMixer::startRun(std::uint64_t run, std::int64_t startFrame, std::uint64_t startHost) noexcept {
    return incoming_.push(Message{run, startFrame, startHost, nullptr});
}

bool PreviewMixer::push(std::unique_ptr<BlockGroup>& group) noexcept {
    // A null group must not be queued, since receive would read it as the start of a run.
    if (!group) return false;
    // Ownership is released only after the push succeeds, so on a full ring the caller still has
    // the group and can try again.
    if (!incoming_.push(Message{group->run, 0, 0, group.get()})) return false;
    (void)group.release();
    return true;
}

// Reads a consistent snapshot without a lock, retrying while publish is writing, then
// interpolates. If the last call covered 480 frames and moved from 1000 to 1480, then 5 ms after
// its host time the answer is 1240, and from 10 ms on it stays 1480.
std::optional<HeardFrame> PreviewMixer::heard(std::uint64_t now) const noexcept {
    std::uint64_t run = 0, host = 0;
    std::uint32_t frames = 0;
    std::int64_t first = 0, last = 0;
    for (;;) {
        const std::uint32_t before = sequence_.load(std::memory_order_acquire);
        if ((before & 1u) != 0) continue;
        // Acquire loads keep the second look at the counter after them.
        run = snapRun_.load(std::memory_order_acquire);
        host = snapHost_.load(std::memory_order_acquire);
        frames = snapFrames_.load(std::memory_order_acquire);
        first = snapFirst_.load(std::memory_order_acquire);
        last = snapLast_.load(std::memory_order_acquire);
        if (sequence_.load(std::memory_order_relaxed) == before) break;
    }
    if (run == 0) return std::nullopt;
    const std::int64_t elapsed = now <= host ? 0 : std::min<std::int64_t>(framesBetween(host, now), frames);
    // Less than `frames` when content flowed for only part of the call, and 0 when the position
    // held or went back.
    const std::int64_t moved = std::max<std::int64_t>(last - first, 0);
    return HeardFrame{run, first + std::min(elapsed, moved)};
}

// The counter is odd while the fields are being written and even when they belong together. This
// works with a single writer only, the render thread.
void PreviewMixer::publish(std::uint64_t host, std::uint32_t frames, std::int64_t first, std::int64_t last) noexcept {
    const std::uint32_t sequence = sequence_.load(std::memory_order_relaxed);
    sequence_.store(sequence + 1, std::memory_order_relaxed);
    // Release stores keep the odd counter before them.
    snapRun_.store(run_, std::memory_order_release);
    snapHost_.store(host, std::memory_order_release);
    snapFrames_.store(frames, std::memory_order_release);
    snapFirst_.store(first, std::memory_order_release);
    snapLast_.store(last, std::memory_order_release);
    sequence_.store(sequence + 2, std::memory_order_release);
}

void PreviewMixer::giveBack(BlockGroup* group, bool played, std::uint64_t heardBy) noexcept {
    // Older give-backs first, so the producer sees them in order.
    while (backlogCount_ > 0 && returned_.push(backlog_[0])) {
        std::move(backlog_.begin() + 1, backlog_.begin() + std::ptrdiff_t(backlogCount_), backlog_.begin());
        --backlogCount_;
    }
    const Returned item{group, played, heardBy};
    // With a backlog left, a direct push would overtake older groups, so the item has to queue
    // behind them.
    if (backlogCount_ == 0 && returned_.push(item)) return;
    if (backlogCount_ < backlog_.size()) {
        backlog_[backlogCount_++] = item;
    }
    // Beyond that the group stays unreturned: a leak is better than a free here.
}

void PreviewMixer::dropQueued() noexcept {
    while (fifoCount_ > 0) {
        giveBack(fifo_[fifoHead_], false, 0);
        fifoHead_ = (fifoHead_ + 1) % kFifo;
        --fifoCount_;
    }
    fifoHead_ = 0;
    frontOffset_ = 0;
}

// Adds a segment only where the mapping changes. If the newest one advances from output 0 at
// content 100, then output 480 at content 580 adds nothing, while content 900 there would. When
// the history is full, the oldest segment is overwritten.
void PreviewMixer::mark(std::int64_t out, std::int64_t content, bool advancing) noexcept {
    const Segment& newest = history_[historyNewest_];
    if (newest.advancing == advancing) {
        const std::int64_t expected = advancing ? newest.content + (out - newest.out) : newest.content;
        if (expected == content) return;  // the mapping goes on unchanged
    }
    historyNewest_ = (historyNewest_ + 1) % kHistory;
    history_[historyNewest_] = Segment{out, content, advancing};
    historyCount_ = std::min(historyCount_ + 1, kHistory);
}

// Walks from the newest segment back to the first that begins at or before `out`. In an advancing
// segment from output 960 at content 480, output 1200 gives 720.
std::int64_t PreviewMixer::heardAt(std::int64_t out) const noexcept {
    std::size_t index = historyNewest_;
    for (std::size_t seen = 0; seen < historyCount_; ++seen) {
        const Segment& segment = history_[index];
        if (segment.out <= out) return segment.advancing ? segment.content + (out - segment.out) : segment.content;
        index = (index + kHistory - 1) % kHistory;
    }
    // Older than what is kept: the oldest known place.
    return history_[(historyNewest_ + kHistory - (historyCount_ - 1)) % kHistory].content;
}

void PreviewMixer::receive(Message message) noexcept {
    const std::uint64_t halted = haltedThrough_.load(std::memory_order_acquire);
    if (message.group == nullptr) {
        // A start that was halted while still queued, or that is not newer than the current run,
        // is ignored.
        if (message.run <= halted || message.run <= run_) return;
        dropQueued();
        run_ = message.run;
        phase_ = Phase::pending;
        startHost_ = message.startHost;
        next_ = message.startFrame;
        starved_ = false;
        // The old run's mapping is discarded, so the heard position is the start frame until the
        // new content gets through the output latency.
        history_[0] = Segment{kLongAgo, message.startFrame, false};
        historyNewest_ = 0;
        historyCount_ = 1;
        return;
    }
    BlockGroup* group = message.group;
    const bool current = group->run == run_ && run_ > halted && phase_ != Phase::halted && phase_ != Phase::idle;
    // Groups of another or halted run, and those that find the FIFO full, go straight back as
    // dropped.
    if (!current || fifoCount_ == kFifo) {
        giveBack(group, false, 0);
        return;
    }
    fifo_[(fifoHead_ + fifoCount_) % kFifo] = group;
    ++fifoCount_;
}

// Queued starts are discarded along with the groups. The idle phase then makes receive refuse
// groups until a new run starts, while the history and the published snapshot are left alone.
void PreviewMixer::reclaim() noexcept {
    while (auto message = incoming_.pop()) {
        if (message->group != nullptr) giveBack(message->group, false, 0);
    }
    dropQueued();
    while (backlogCount_ > 0 && returned_.push(backlog_[0])) {
        std::move(backlog_.begin() + 1, backlog_.begin() + std::ptrdiff_t(backlogCount_), backlog_.begin());
        --backlogCount_;
    }
    phase_ = Phase::idle;
}

// Works in chunks of at most 256 frames, the size of the scratch buffers: 600 frames are mixed as
// 256, 256 and 88. Every loaded slot must hold at least offset + frames samples in each channel
// used.
void PreviewMixer::mix(float* out, const BlockGroup& group, std::int64_t offset, std::uint32_t frames,
                       const std::array<float, kMixerSlots>& gains) noexcept {
    const int channels = std::clamp(group.channels, 1, kMaxRecordingChannels);
    for (std::uint32_t done = 0; done < frames;) {
        const std::uint32_t n = std::min(frames - done, kChunk);
        for (int c = 0; c < channels; ++c) {
            float* acc = scratch_[std::size_t(c)].data();
            std::fill(acc, acc + n, 0.0f);
            for (int slot = 0; slot < kMixerSlots; ++slot) {
                const float g = gains[std::size_t(slot)];
                if (g == 0.0f || !group.has(slot)) continue;
                const float* in = group.samples[std::size_t(slot)][std::size_t(c)].data() + offset + done;
                for (std::uint32_t i = 0; i < n; ++i) acc[i] += g * in[i];
            }
        }
        const float* left = scratch_[0].data();
        const float* right = scratch_[channels == 2 ? 1 : 0].data();
        float* target = out + std::size_t(done) * kOutputChannels;
        for (std::uint32_t i = 0; i < n; ++i) {
            // Checked after summing, so one bad sample in any slot silences that output sample and
            // nothing else.
            target[2 * i] = finiteOrZero(left[i]);
            target[2 * i + 1] = finiteOrZero(right[i]);
        }
        done += n;
    }
}

void PreviewMixer::render(float* out, std::uint32_t frames, const RenderTime& time) noexcept {
    // Gains are read once, so a change made during the call cannot split it or differ between
    // groups.
    std::array<float, kMixerSlots> gains{};
    for (std::size_t slot = 0; slot < gains.size(); ++slot) {
        gains[slot] = finiteOrZero(gains_[slot].load(std::memory_order_relaxed));
    }
    while (auto message = incoming_.pop()) receive(*message);
    // Checked after the messages are taken in, so a halt that arrives just behind a start still
    // catches that run.
    if (run_ != 0 && run_ <= haltedThrough_.load(std::memory_order_acquire) && phase_ != Phase::halted &&
        phase_ != Phase::idle) {
        dropQueued();
        phase_ = Phase::halted;
        mark(out_, next_, false);
    }

    // Silence is laid down first; every path below that renders nothing can then simply leave the
    // buffer as it is.
    std::fill(out, out + std::size_t(frames) * kOutputChannels, 0.0f);
    std::uint32_t position = 0;
    if (phase_ == Phase::pending) {
        // A start 5 ms after this call's host time gives 240 silent frames first; one already past
        // gives 0 and plays at once.
        const std::int64_t offset = std::max<std::int64_t>(framesBetween(time.host, startHost_), 0);
        if (offset < std::int64_t(frames)) {
            position = std::uint32_t(offset);
            phase_ = Phase::playing;
            starved_ = true;  // content has not flowed yet; the first group marks its start
        } else {
            position = frames;
        }
    }
    while (phase_ == Phase::playing && position < frames) {
        if (fifoCount_ == 0) {
            // Only the change from flowing to starved counts as an underrun, so a long gap counts
            // once and a late first group not at all.
            if (!starved_) {
                starved_ = true;
                underruns_.fetch_add(1, std::memory_order_relaxed);
                mark(out_ + position, next_, false);
            }
            break;
        }
        BlockGroup& group = *fifo_[fifoHead_];
        if (frontOffset_ == 0 && group.start != next_) next_ = group.start;
        if (starved_) {
            starved_ = false;
            mark(out_ + position, next_, true);
        }
        const auto n = std::uint32_t(std::min<std::int64_t>(frames - position, group.frames - frontOffset_));
        mix(out + std::size_t(position) * kOutputChannels, group, frontOffset_, n, gains);
        position += n;
        frontOffset_ += n;
        next_ += n;
        if (frontOffset_ >= group.frames) {
            // Read before the group is given back, because the producer may free it as soon as it
            // is in the ring.
            const bool last = group.last;
            // Comparable with framesRendered: with 4800 frames rendered before this call, 240 in
            // it and a latency of 960, the group's end is heard once 6000 are rendered.
            giveBack(&group, true, std::uint64_t(out_ + position) + time.latencyFrames);
            fifoHead_ = (fifoHead_ + 1) % kFifo;
            --fifoCount_;
            frontOffset_ = 0;
            if (last) {
                phase_ = Phase::drained;
                mark(out_ + position, next_, false);
            }
        }
    }

    const std::int64_t begin = out_;
    out_ += frames;
    if (run_ != 0) {
        const std::int64_t latency = time.latencyFrames;
        // What is heard now was rendered `latency` frames ago: a call covering output 9600 to
        // 10080 with a latency of 960 publishes the places of 8640 and 9120.
        publish(time.host, frames, heardAt(begin - latency), heardAt(out_ - latency));
    }
    rendered_.store(std::uint64_t(out_), std::memory_order_release);
}

}  // namespace bc::audio
