#pragma once
// The preview's mixer: seven volume slots (the original, then the six cleaned
// renditions) played in lock-step from one queue of block groups.
//
// A block group holds the same range of the recording for every loaded slot
// and is queued as a unit, so the slots can never drift apart. The producer
// (the preview driver's queue) starts a run with its start frame and host
// time and pushes groups; the render side mixes them on the output's thread
// and gives each group back once rendered (or dropped), through a second
// ring, so that it is freed on the producer's thread. Gains and the halt are
// atomics that any thread may set; they apply from the next render call.
//
// The render side only uses atomics, the two rings and arithmetic. An
// underrun (no group when one is due) plays silence and holds the content
// clock: the recording resumes where it stopped once the next group comes.
//
// The mix of an output frame is, per channel, the sum over the slots in slot
// order of gain × sample, accumulated in float from 0; a mono recording feeds
// both output channels. Non-finite gains and results play as 0.

#include "platform/audio/AudioOutput.h"
#include "platform/audio/SpscRing.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace bc::audio {

inline constexpr int kMixerSlots = 7;
inline constexpr int kMaxRecordingChannels = 2;

struct BlockGroup {
    std::uint64_t run = 0;
    std::int64_t start = 0;  // first frame of the recording in the group
    std::int64_t frames = 0;
    bool last = false;  // ends at the recording's last frame
    int channels = 1;
    std::uint32_t loaded = 0;  // bit s: samples[s] holds the block of slot s
    std::array<std::array<std::vector<float>, kMaxRecordingChannels>, kMixerSlots> samples;

    bool has(int slot) const { return ((loaded >> slot) & 1u) != 0; }
};

struct ReturnedGroup {
    std::unique_ptr<BlockGroup> group;
    bool played = false;  // rendered to its end; false when a halt or a newer run dropped it
    std::uint64_t heardBy = 0;  // played: frames rendered by the time its last frame is heard
};

struct HeardFrame {
    std::uint64_t run = 0;
    std::int64_t frame = 0;  // frame of the recording being heard
};

class PreviewMixer final : public RenderTarget {
public:
    PreviewMixer();
    ~PreviewMixer() override;
    PreviewMixer(const PreviewMixer&) = delete;
    PreviewMixer& operator=(const PreviewMixer&) = delete;

    // --- any thread
    void setGain(int slot, float gain) noexcept;
    float gain(int slot) const noexcept;
    // Silences every run drawn so far from the next render call on; its
    // groups are given back as dropped.
    void halt() noexcept;
    std::uint64_t framesRendered() const noexcept { return rendered_.load(std::memory_order_acquire); }
    std::uint64_t underruns() const noexcept { return underruns_.load(std::memory_order_relaxed); }
    // The frame heard at host time `now` (the output's clock); none before
    // the first run was rendered. Between render calls it moves on with the
    // clock, but never past what the last call rendered.
    std::optional<HeardFrame> heard(std::uint64_t now) const noexcept;

    // --- the producer (one thread at a time)
    // Draws the id of a new run; runs are started in the order drawn.
    std::uint64_t newRun() noexcept;
    // Queues the start of `run`: its first frame is rendered at `startHost`
    // (or at once when that has passed). False when the ring is full.
    bool startRun(std::uint64_t run, std::int64_t startFrame, std::uint64_t startHost) noexcept;
    // Queues a group of the run named in it; on success the mixer owns it.
    bool push(std::unique_ptr<BlockGroup>& group) noexcept;
    // Gives every group the render side handed back to `receive`, oldest first.
    template <class F>
    void collect(F&& receive);
    // Only while no render call can run (the output is stopped): takes back
    // every group the render side holds or has not seen yet, as dropped, and
    // forgets the run. The heard position stays where it was.
    void reclaim() noexcept;

    // --- the output's thread
    void render(float* out, std::uint32_t frames, const RenderTime& time) noexcept override;

private:
    struct Message {
        std::uint64_t run = 0;
        std::int64_t startFrame = 0;
        std::uint64_t startHost = 0;
        BlockGroup* group = nullptr;  // null: the start of `run`
    };
    struct Returned {
        BlockGroup* group = nullptr;
        bool played = false;
        std::uint64_t heardBy = 0;
    };
    // Where the recording's clock stood from output frame `out` on.
    struct Segment {
        std::int64_t out = 0;
        std::int64_t content = 0;
        bool advancing = false;
    };
    enum class Phase { idle, pending, playing, drained, halted };

    static constexpr std::size_t kFifo = 16;
    static constexpr std::size_t kHistory = 256;
    static constexpr std::uint32_t kChunk = 256;

    // Render-side helpers.
    void receive(Message message) noexcept;
    void giveBack(BlockGroup* group, bool played, std::uint64_t heardBy) noexcept;
    void dropQueued() noexcept;
    void mark(std::int64_t out, std::int64_t content, bool advancing) noexcept;
    std::int64_t heardAt(std::int64_t out) const noexcept;
    void mix(float* out, const BlockGroup& group, std::int64_t offset, std::uint32_t frames,
             const std::array<float, kMixerSlots>& gains) noexcept;
    void publish(std::uint64_t host, std::uint32_t frames, std::int64_t first, std::int64_t last) noexcept;

    std::array<std::atomic<float>, kMixerSlots> gains_;
    std::atomic<std::uint64_t> issued_{0};
    std::atomic<std::uint64_t> haltedThrough_{0};
    std::atomic<std::uint64_t> rendered_{0};
    std::atomic<std::uint64_t> underruns_{0};

    SpscRing<Message, 64> incoming_;
    SpscRing<Returned, 256> returned_;

    // Published by the render side: the heard frames at the start and end of
    // the last render call, under a sequence counter.
    std::atomic<std::uint32_t> sequence_{0};
    std::atomic<std::uint64_t> snapRun_{0};
    std::atomic<std::uint64_t> snapHost_{0};
    std::atomic<std::uint32_t> snapFrames_{0};
    std::atomic<std::int64_t> snapFirst_{0};
    std::atomic<std::int64_t> snapLast_{0};

    // Render-side state: touched only by render (or by reclaim while stopped).
    std::uint64_t run_ = 0;
    Phase phase_ = Phase::idle;
    std::uint64_t startHost_ = 0;
    std::int64_t next_ = 0;  // next frame of the recording to render
    std::array<BlockGroup*, kFifo> fifo_{};
    std::size_t fifoHead_ = 0;
    std::size_t fifoCount_ = 0;
    std::int64_t frontOffset_ = 0;
    bool starved_ = false;
    std::int64_t out_ = 0;  // frames rendered so far
    std::array<Segment, kHistory> history_{};
    std::size_t historyCount_ = 0;
    std::size_t historyNewest_ = 0;
    std::array<Returned, 64> backlog_{};  // given back while the ring was full
    std::size_t backlogCount_ = 0;
    std::array<std::array<float, kChunk>, kMaxRecordingChannels> scratch_{};
};

template <class F>
void PreviewMixer::collect(F&& receive) {
    while (auto item = returned_.pop()) {
        receive(ReturnedGroup{std::unique_ptr<BlockGroup>(item->group), item->played, item->heardBy});
    }
}

}  // namespace bc::audio
