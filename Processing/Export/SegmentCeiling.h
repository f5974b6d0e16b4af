#pragma once
// The polish ceiling after the codec for an AAC file encoded in segments
// (ParallelAacWriter's plan): only the segments whose decoded true peak is
// over the ceiling are encoded again, each through a ladder of its own
// (CodecCeiling::Ladder), with the lower limit faded in and out inside the
// segment so that its edges, where its neighbours' packets meet its own,
// keep the old input. The file is written once more from the kept packets
// and the new ones after each round and measured whole: the promise is on
// the decoded file.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "Processing/Export/CodecCeiling.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::SegmentCeiling {

// What the check did.
struct Outcome {
    double peakDB = -200.0;  // of the decoded file at the end
    double integratedLUFS = -200.0;
    bool held = true;
    int rounds = 0;                   // rounds of new segment encodes
    std::int64_t segments = 0;        // in the file
    std::int64_t reencoded = 0;       // segments encoded again at least once
    std::int64_t segmentEncodes = 0;  // new segment encodes in all
};

// The work of one check: `measure()` decodes the file as it stands (one
// tile per segment); `encode(s, limit, version)` encodes segment s anew
// (called side by side for different segments); `choose(s, version)` says
// which of its versions (0: the first encode's) the file is to hold, and
// `rewrite()` writes it so; `drop(s, version)` says a version is no longer
// wanted; `keepLoudness(s, ceiling)`, when given, is the
// limit at that ceiling that keeps the segment as loud as it was.
struct Steps {
    std::int64_t segments = 0;
    std::function<CodecCeiling::TiledFigures()> measure;
    std::function<void(std::int64_t s, const CodecCeiling::Limit& limit, int version)> encode;
    std::function<void(std::int64_t s, int version)> choose;
    std::function<void(std::int64_t s, int version)> drop;
    std::function<void()> rewrite;
    std::function<CodecCeiling::Limit(std::int64_t s, double ceilingDB)> keepLoudness;
};

// Rounds of new encodes of the segments over `ceilingDB` while any ladder
// has a step left; each segment keeps its lowest-peaking version. Never
// fails for want of a holding encode: the Outcome says the peak reached.
Outcome hold(double ceilingDB, double firstLimitDB, const Steps& steps, const CancellationCheck& cancelled = neverCancelled);

// The check on `encoded`, the ".m4a" of the float file `clean` at
// `bitRate`, made with the limiter at `firstLimitDB`. Each round's file is
// written to `spliced` (a free name beside it); the file kept ends up at
// `encoded`.
Outcome holdAac(const std::filesystem::path& clean, const std::filesystem::path& encoded, const std::filesystem::path& spliced,
                double ceilingDB, double firstLimitDB, int bitRate, const CancellationCheck& cancelled = neverCancelled);

}  // namespace bc::SegmentCeiling
