#include "containers/OpusContainer/LostPackets.h"

#include <algorithm>
#include <deque>

#include "containers/OpusContainer/SampleTime.h"
#include "platform/media/TimestampPlacement.h"

namespace bc::OpusFile {

namespace {
using Wide = __int128;
constexpr std::int64_t kTickSamples = 96;  // 2 ms: beyond the rounding of millisecond times
}  // namespace

std::vector<SilenceGap> silenceForLostPackets(std::span<const int> samples, std::span<const TimedBlock> blocks,
                                              std::int64_t preSkip, std::int64_t frames, std::optional<std::int64_t> statedFrames,
                                              bool clockMayJump, std::vector<media::StampRun> othersRun) {
    std::vector<SilenceGap> gaps;
    if (blocks.empty()) return gaps;
    media::PlacementClock clock;
    clock.rate = 48000;
    clock.length = statedFrames;
    clock.mayJump = clockMayJump;
    clock.exact = true;
    clock.othersRun = std::move(othersRun);
    media::TimestampPlacement placement(clock);
    const Wide lead = blocks.front().nanoseconds;
    // Where each block held by the rule starts in the trimmed output, and
    // the length of the packet before it.
    struct Start {
        std::int64_t at, last;
    };
    std::deque<Start> starts;
    const auto put = [&](const media::Placement& placed) {
        const Start start = starts.front();
        starts.pop_front();
        // Block times are rounded to the Segment's tick (a millisecond in
        // most files): a gap within that of a whole number of packets as
        // long as the one before it is taken as those packets.
        std::int64_t silence = placed.silence;
        if (silence > 0 && start.last > 0) {
            const std::int64_t whole = (silence + start.last / 2) / start.last * start.last;
            if (whole > 0 && std::llabs(silence - whole) <= kTickSamples) silence = whole;
        }
        if (start.at <= 0 || start.at >= frames) return;
        if (silence > 0) gaps.push_back({start.at, silence});
        // An overlap is trimmed to its stamp: those decoded frames are cut.
        if (placed.skip > 0) gaps.push_back({start.at, -std::min(placed.skip, frames - start.at)});
    };
    std::int64_t packetSamples = 0;  // packet samples so far, without silence
    std::size_t packet = 0;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        const std::size_t end = b + 1 < blocks.size() ? std::min(blocks[b + 1].firstPacket, samples.size()) : samples.size();
        std::int64_t blockSamples = 0;
        for (std::size_t p = std::max(packet, blocks[b].firstPacket); p < end; ++p) blockSamples += samples[p];
        for (; packet < blocks[b].firstPacket && packet < samples.size(); ++packet) packetSamples += samples[packet];
        const Wide due = (static_cast<Wide>(blocks[b].nanoseconds) - lead) * 48000 / 1'000'000'000;
        const bool representable = due > -(Wide{1} << 62) && due < (Wide{1} << 62);
        starts.push_back({packetSamples - preSkip, packet > 0 && packet <= samples.size() ? samples[packet - 1] : 0});
        for (const media::Placement& placed :
             placement.place(representable ? std::optional(static_cast<std::int64_t>(due)) : std::nullopt, blockSamples))
            put(placed);
    }
    for (const media::Placement& placed : placement.finish()) put(placed);
    return gaps;
}

TrackDelay trackDelay(std::int64_t headerPreSkip, std::uint64_t codecDelayNanoseconds) {
    if (codecDelayNanoseconds == 0) return {headerPreSkip, 0};
    const std::int64_t delay = nanosecondsToSamples(static_cast<double>(codecDelayNanoseconds));
    if (headerPreSkip <= delay) return {delay, 0};
    return {headerPreSkip, headerPreSkip - delay};
}

}  // namespace bc::OpusFile
