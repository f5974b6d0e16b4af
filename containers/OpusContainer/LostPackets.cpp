#include "containers/OpusContainer/LostPackets.h"

#include <algorithm>

#include "containers/OpusContainer/SampleTime.h"

namespace bc::OpusFile {

namespace {

using Wide = __int128;

// Block times are rounded to the Segment's tick (a millisecond in most
// files): differences below this are rounding, not a lost packet (2.5 ms,
// the shortest Opus frame, stays above it).
constexpr Wide kToleranceSamples = 96;  // 2 ms
constexpr Wide kMaxGapSamples = Wide{48000} * 86400;

}  // namespace

std::vector<SilenceGap> silenceForLostPackets(std::span<const int> samples, std::span<const TimedBlock> blocks,
                                              std::int64_t preSkip, std::int64_t frames) {
    std::vector<SilenceGap> gaps;
    if (blocks.empty()) return gaps;
    const Wide lead = blocks.front().nanoseconds;
    Wide placed = 0;  // packet samples so far, silence included
    Wide packetSamples = 0;  // packet samples so far, without silence
    std::size_t packet = 0;
    for (const TimedBlock& block : blocks) {
        for (; packet < block.firstPacket && packet < samples.size(); ++packet) {
            packetSamples += samples[packet];
            placed += samples[packet];
        }
        const Wide due = (static_cast<Wide>(block.nanoseconds) - lead) * 48000 / 1'000'000'000;
        Wide missing = due - placed;
        if (missing <= kToleranceSamples) continue;
        const Wide last = packet > 0 ? samples[packet - 1] : 0;
        if (last > 0) {
            const Wide whole = (missing + last / 2) / last * last;
            if (whole > 0 && missing - whole <= kToleranceSamples && whole - missing <= kToleranceSamples) missing = whole;
        }
        missing = std::min(missing, kMaxGapSamples);
        placed += missing;
        const Wide at = packetSamples - preSkip;
        if (at > 0 && at < frames) gaps.push_back({static_cast<std::int64_t>(at), static_cast<std::int64_t>(missing)});
    }
    return gaps;
}

TrackDelay trackDelay(std::int64_t headerPreSkip, std::uint64_t codecDelayNanoseconds) {
    if (codecDelayNanoseconds == 0) return {headerPreSkip, 0};
    const std::int64_t delay = nanosecondsToSamples(static_cast<double>(codecDelayNanoseconds));
    if (headerPreSkip <= delay) return {delay, 0};
    return {headerPreSkip, headerPreSkip - delay};
}

}  // namespace bc::OpusFile
