#pragma once
// The polish ceiling after the codec for an AAC file: only short stretches
// around the packets whose decoded true peak is over the ceiling (patches)
// are encoded again, each through a ladder of its own
// (CodecCeiling::Ladder), with the lower limit faded in and out inside the
// patch so that its edges, where the file's packets meet its own, keep the
// old input. Each new encode is decoded in place at once (a packet decodes
// from itself and the one before it), so a round costs the patches alone;
// the file is written again once the patches have settled and measured
// whole: the promise is on the decoded file.
//
// A patch's encoder starts AacPatchSplicer::kShortLeadIn packets early; an
// encode whose decoded samples are further off its input than the file's
// own packets were there (by more than kFidelityDB) is made again with the
// parallel writer's full lead-in.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "Processing/Export/CodecCeiling.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::PatchCeiling {

// How much further off its input a patch's encode may be than the file's
// own packets were (dB of the difference's energy): a codec's error moves
// by a few dB from one encode of the same audio to the next.
inline constexpr double kFidelityDB = 6.0;
// Times the file is written again and measured whole at most.
inline constexpr int kMaxWrites = 2;

// Packets [first, end) of the file, encoded again as one.
struct Patch {
    std::int64_t first = 0;
    std::int64_t end = 0;
    friend bool operator==(const Patch&, const Patch&) = default;
};

// Packets a patch holds at most, unless its peaks' reaches overlap: longer
// stretches are encoded side by side in patches of this length.
inline constexpr std::int64_t kLongestPatch = 1024;

// The packets whose decoded peak (one figure a packet) is over `ceilingDB`,
// each widened by `reach` packets on either side, joined where they overlap
// and where fewer than `join` packets lie between them while the patch
// stays within kLongestPatch, within [0, peakDB.size()).
std::vector<Patch> patchesOver(const std::vector<double>& peakDB, double ceilingDB, std::int64_t reach, std::int64_t join);

// One new encode of a patch, decoded in place: the true peak of the
// samples it changed, and how far they are from the input they were made
// of (energy of the difference, dB) beside the same for the file's own
// packets there.
struct Try {
    double peakDB = -200.0;
    double errorDB = -200.0;
    double fileErrorDB = -200.0;
};

// The work of one check: `measure()` decodes the file as it stands (its
// loudness, and the true peak of each packet's samples); `encode(patch,
// limit, version, leadIn)` encodes `patch` anew through `limit` after
// `leadIn` packets and decodes it in place (called side by side for
// different patches); `rewrite(kept)` writes the file with each patch's
// version given (0: the file's own) for measure() to see; `drop(patch,
// version)`, when given, says a version is no longer wanted;
// `keepLoudness(patch, ceiling)`, when given, is the limit at that
// ceiling that keeps the patch as loud as it was.
struct Steps {
    std::function<CodecCeiling::TiledFigures()> measure;
    std::function<Try(const Patch& patch, const CodecCeiling::Limit& limit, int version, std::int64_t leadIn)> encode;
    std::function<void(const std::vector<std::pair<Patch, int>>& kept)> rewrite;
    std::function<void(const Patch& patch, int version)> drop;
    std::function<CodecCeiling::Limit(const Patch& patch, double ceilingDB)> keepLoudness;
    // Packets a peak reaches on either side (see patchesOver), and the
    // lead-ins of a new encode.
    std::int64_t reach = 4;
    std::int64_t shortLeadIn = 256;
    std::int64_t longLeadIn = 1024;
};

// What the check did.
struct Outcome {
    double peakDB = -200.0;  // of the decoded file at the end
    double integratedLUFS = -200.0;
    bool held = true;
    int rounds = 0;                   // rounds of new patch encodes
    int writes = 0;                   // times the file was written again
    std::int64_t patches = 0;         // encoded again at least once
    std::int64_t patchEncodes = 0;    // new encodes in all
    std::int64_t longLeadIns = 0;     // of them made again with the long lead-in
    std::int64_t packetsEncoded = 0;  // by the new encodes, lead-ins included
};

// Rounds of new encodes of the patches over `ceilingDB` while any ladder
// has a step left; each patch keeps its lowest-peaking version. Never
// fails for want of a holding encode: the Outcome says the peak reached.
Outcome hold(double ceilingDB, double firstLimitDB, const Steps& steps, const CancellationCheck& cancelled = neverCancelled);

// The check on `encoded`, the ".m4a" of the float file `clean` at
// `bitRate`, made with the limiter at `firstLimitDB`. Each written file
// goes to `spliced` (a free name beside it); the file kept ends up at
// `encoded`.
Outcome holdAac(const std::filesystem::path& clean, const std::filesystem::path& encoded, const std::filesystem::path& spliced,
                double ceilingDB, double firstLimitDB, int bitRate, const CancellationCheck& cancelled = neverCancelled);

}  // namespace bc::PatchCeiling
