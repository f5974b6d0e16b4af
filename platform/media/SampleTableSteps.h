#pragma once
// A movie track's sample times as its own sample table states them, where
// they step back: a negative delta (signed, as a splice of two recordings
// leaves it). FFmpeg's demuxer keeps its times rising instead, clamping the
// delta and spreading the step over the samples after it, so a block stamped
// by it drifts for seconds; the decoder stamps those samples from the table.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace bc::media {

class SampleTableSteps {
public:
    // The table of track `trackId`, when it has a negative delta; none when it
    // has none, or the file holds no such table (nothing then changes).
    static std::optional<SampleTableSteps> read(const std::filesystem::path& path, int trackId);
    // The same from a file's bytes held in memory (its top-level 'moov' box).
    static std::optional<SampleTableSteps> fromBytes(std::string_view bytes, int trackId);

    // The start of the next sample, in the track's timescale from its first.
    std::int64_t time() const { return time_; }
    // Moves on `samples` samples; false past the table's end.
    bool advance(std::int64_t samples);
    bool ended() const { return run_ >= runs_.size(); }
    // Where the table ends, its steps back taken.
    std::int64_t total() const { return total_; }
    // Every delta but the steps is 1: a sample is one audio frame
    // (uncompressed audio), not one packet.
    bool perFrame() const { return perFrame_; }

private:
    struct Run {
        std::uint32_t count;
        std::int64_t delta;
    };
    std::vector<Run> runs_;
    std::size_t run_ = 0;
    std::uint32_t within_ = 0;
    std::int64_t time_ = 0;
    std::int64_t total_ = 0;
    bool perFrame_ = false;
};

}  // namespace bc::media
