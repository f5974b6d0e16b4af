#pragma once
// New encodes of some of the segments of an ".m4a" that ParallelAacWriter
// (or AacFileWriter, whose file is the same) made, spliced in place of the
// old ones: the file is written once more from its own packets and the new
// ones, without encoding the rest again.
//
// A segment is encoded as the writer encodes it: a fresh encoder that starts
// kPreRollFrames frames early and reads one frame past its end, of which
// only the segment's own packets are kept. Its neighbours' packets decode
// against its edges as they did against the old ones as long as the new
// input equals the old there: a caller that changes a segment's input
// changes it only between ownStart + kGuard and ownEnd - kGuard (the
// stream's own start and end excepted).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "platform/concurrency/Cancellation.h"

namespace bc::media {

class AacSegmentSplicer {
public:
    // Samples at a segment's edges whose input must stay the old one: the
    // frame both encoders' windows overlap there and the frame the window
    // decision looks ahead at.
    static constexpr std::int64_t kGuard = 2048;

    // `encoded` is the file; `frames` its length in samples; the settings
    // those it was encoded with. Reads nothing yet.
    AacSegmentSplicer(std::filesystem::path encoded, std::int64_t frames, int channels, double sampleRate, int bitRate);
    ~AacSegmentSplicer();
    AacSegmentSplicer(const AacSegmentSplicer&) = delete;
    AacSegmentSplicer& operator=(const AacSegmentSplicer&) = delete;

    std::int64_t segments() const;
    // The input samples segment `s`'s encoder reads, [inputStart, inputEnd)
    // clipped to the stream.
    std::int64_t inputStart(std::int64_t s) const;
    std::int64_t inputEnd(std::int64_t s) const;
    // The decoded samples its own packets make, clipped to the stream.
    std::int64_t ownStart(std::int64_t s) const;
    std::int64_t ownEnd(std::int64_t s) const;

    // Encodes segment `s` anew from `input` (its input range, planar) and
    // keeps the packets as its version `version` (1 ...; 0 is the file's).
    // Thread-safe for different segments.
    void encode(std::int64_t s, const std::vector<std::vector<float>>& input, int version,
                const CancellationCheck& cancelled = neverCancelled);
    // Segment `s` is written as `version` from now on.
    void choose(std::int64_t s, int version);
    // Version `version` of segment `s` is no longer wanted (the chosen one stays).
    void drop(std::int64_t s, int version);
    int chosen(std::int64_t s) const;

    // Writes a new file `output` (created exclusively) with the chosen
    // version of every segment.
    void write(const std::filesystem::path& output, const CancellationCheck& cancelled = neverCancelled) const;

private:
    struct Versions;
    std::filesystem::path encoded_;
    std::int64_t frames_;
    int channels_;
    int sampleRate_;
    int bitRate_;
    std::int64_t frameSize_ = 1024;
    std::int64_t delay_ = 1024;
    std::unique_ptr<Versions> versions_;
};

}  // namespace bc::media
