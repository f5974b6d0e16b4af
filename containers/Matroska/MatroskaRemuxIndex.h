#pragma once
// What a remuxed copy says about itself for players: the length its Info
// states and the cue points its Cues list. The remux writer records them and
// its output check reads them back; both follow the rules here.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "containers/Matroska/MatroskaReader.h"
#include "containers/OpusContainer/Bytes.h"

namespace bc::Matroska {

// One cue point: a time in Segment ticks (never negative), a track, and its
// Cluster's position relative to the Segment payload.
struct CuePoint {
    std::int64_t time = 0;
    std::int64_t track = 0;
    std::int64_t position = 0;
    bool operator==(const CuePoint&) const = default;
};

// The track the cue points name: the first video track, else the replaced
// audio track.
std::int64_t cueTrack(const std::vector<MatroskaTrackEntry>& tracks, std::int64_t replacedTrack);

// The Duration an Info states, in ticks; none when it has none, or one that
// is not a positive finite number (a recorder's placeholder).
std::optional<double> statedDuration(ByteView bytes, const EBMLElement& info);

// The cue points of a Cues element, one per CueTrackPositions, in order.
std::vector<CuePoint> readCues(ByteView bytes, const EBMLElement& cues);

// The end of a file's content in ticks, from the blocks fed to it: each
// block lasts its BlockDuration, else its track's DefaultDuration per laced
// frame, else as long as the gap since the track's previous block (the best
// guess for a recorder that writes neither).
class ContentEnd {
public:
    ContentEnd(ByteView bytes, const std::vector<MatroskaTrackEntry>& tracks, std::uint64_t scale);
    // A SimpleBlock or BlockGroup element with its header, starting at
    // `start` ticks.
    void add(const EBMLElement& element, const MatroskaBlockHeader& block, std::int64_t start);
    // Content known to last until `ticks`.
    void reach(double ticks);
    double ticks() const { return end_; }

private:
    ByteView bytes_;
    std::map<std::int64_t, double> frameTicks_;  // DefaultDuration in ticks, by track
    std::map<std::int64_t, std::int64_t> lastStart_;
    double end_ = 0;
};

}  // namespace bc::Matroska
