/*
 * Reads the stated length and the cue points back out of parsed elements, and works out where
 * content ends from the blocks handed over one at a time. ContentEnd converts each track's
 * DefaultDuration to ticks when it is built; add then keeps two pieces of state, the latest start
 * per track and the furthest end so far. Because the gap fallback compares a block with the one
 * added before it on the same track, blocks should be added in file order.
 */
#include "containers/Matroska/MatroskaRemuxIndex.h"

#include <algorithm>
#include <cmath>

#include "containers/Matroska/MatroskaElements.h"

namespace bc::Matroska {

namespace E = MatroskaElements;

std::int64_t cueTrack(const std::vector<MatroskaTrackEntry>& tracks, std::int64_t replacedTrack) {
    for (const MatroskaTrackEntry& entry : tracks)
        if (entry.type == 1) return entry.number;
    return replacedTrack;
}

std::optional<double> statedDuration(ByteView bytes, const EBMLElement& info) {
    std::optional<double> stated;
    // If an Info holds several Duration children the last one decides, and the test for a positive
    // finite value is applied only to that one.
    for (const EBMLElement& child : children(bytes, info.data))
        if (child.id == E::duration) stated = readFloat(bytes, child.data);
    if (stated && std::isfinite(*stated) && *stated > 0) return stated;
    return std::nullopt;
}

std::vector<CuePoint> readCues(ByteView bytes, const EBMLElement& cues) {
    std::vector<CuePoint> points;
    for (const EBMLElement& point : children(bytes, cues.data)) {
        if (point.id != E::cuePoint) continue;
        const auto fields = children(bytes, point.data);
        // The time is collected in a pass of its own, so a CueTime stored after the
        // CueTrackPositions still reaches each of them. Without a CueTime the points get time 0.
        std::uint64_t time = 0;
        for (const EBMLElement& field : fields)
            if (field.id == E::cueTime) time = readUnsigned(bytes, field.data);
        for (const EBMLElement& field : fields) {
            if (field.id != E::cueTrackPositions) continue;
            CuePoint cue{static_cast<std::int64_t>(time), 0, 0};
            for (const EBMLElement& position : children(bytes, field.data)) {
                const auto value = static_cast<std::int64_t>(readUnsigned(bytes, position.data));
                if (position.id == E::cueTrack) cue.track = value;
                if (position.id == E::cueClusterPosition) cue.position = value;
            }
            points.push_back(cue);
        }
    }
    return points;
}

ContentEnd::ContentEnd(ByteView bytes, const std::vector<MatroskaTrackEntry>& tracks, std::uint64_t scale)
    : bytes_(bytes) {
    // DefaultDuration is in nanoseconds and scale is nanoseconds per tick, so 20,000,000 at a
    // scale of 1,000,000 becomes 20 ticks. The quotient stays a double because it need not be
    // whole.
    for (const MatroskaTrackEntry& entry : tracks)
        for (const EBMLElement& child : children(bytes, entry.element.data))
            if (child.id == E::defaultDuration)
                frameTicks_[entry.number] =
                    static_cast<double>(readUnsigned(bytes, child.data)) / static_cast<double>(scale);
}

void ContentEnd::add(const EBMLElement& element, const MatroskaBlockHeader& block, std::int64_t start) {
    std::optional<double> lasts;
    if (element.id == E::blockGroup)
        for (const EBMLElement& child : children(bytes_, element.data))
            if (child.id == E::blockDuration) lasts = static_cast<double>(readUnsigned(bytes_, child.data));
    if (const auto frame = frameTicks_.find(block.track); !lasts && frame != frameTicks_.end() && frame->second > 0) {
        // The first byte of a laced frame area is the frame count minus one: a byte of 2 means 3
        // frames, so 20 ticks per frame gives 60.
        const double frames =
            block.lacing != 0 && block.frames.size() > 0 ? 1.0 + bytes_[block.frames.start] : 1.0;
        lasts = frame->second * frames;
    }
    const auto last = lastStart_.find(block.track);
    // A start of 140 after 120 gives 20 ticks. A track's first block, or one that does not start
    // later than the block before it, adds no length.
    if (!lasts)
        lasts = last != lastStart_.end() && start > last->second ? static_cast<double>(start - last->second) : 0.0;
    // Stored only after the gap was taken, and also for blocks whose length came from elsewhere,
    // so the next gap is measured from the directly preceding block.
    lastStart_[block.track] = start;
    reach(static_cast<double>(start) + *lasts);
}

void ContentEnd::reach(double ticks) { end_ = std::max(end_, ticks); }

}  // namespace bc::Matroska
