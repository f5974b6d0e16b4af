/*
 * Reads one track's 'stts' entries into runs of equal deltas and then walks them as samples are
 * consumed. Parsing yields a table only if some delta is negative, and fixes the total up front;
 * advance() then moves a cursor, a run and a place within it, and adds up the time.
 */
#include "platform/media/SampleTableSteps.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/media/MovieBoxes.h"

namespace bc::media {
namespace {

using detail::bigEndian;
using detail::boxAt;
using detail::childBox;
using detail::kMostMovieBytes;

// No time the table gives may leave int64: the sum of its deltas' sizes is bounded.
constexpr std::uint64_t kMostSpan = std::uint64_t{1} << 62;
constexpr std::size_t kMostRuns = std::size_t{1} << 22;  // 64 MB of runs; a larger table is left to FFmpeg

}  // namespace

std::optional<SampleTableSteps> SampleTableSteps::read(const std::filesystem::path& path, int trackId) {
    const std::optional<std::string> movie = detail::movieBox(path);
    if (!movie) return std::nullopt;
    return fromBytes(*movie, trackId);
}

std::optional<SampleTableSteps> SampleTableSteps::fromBytes(std::string_view bytes, int trackId) {
    const std::string_view data = bytes.substr(0, std::min<std::size_t>(bytes.size(), kMostMovieBytes));
    const std::optional<detail::MovieBox> moov = detail::findMovie(data);
    if (!moov) return std::nullopt;
    const auto byte = [&](std::size_t at) { return reinterpret_cast<const unsigned char*>(data.data() + at); };
    for (std::optional<detail::MovieBox> trak = boxAt(data, moov->payload, moov->end); trak; trak = boxAt(data, trak->end, moov->end)) {
        if (trak->type != "trak") continue;
        const auto id = detail::trackIdOf(data, *trak);
        if (!id || static_cast<int>(*id) != trackId) continue;
        std::optional<detail::MovieBox> box = childBox(data, *trak, "mdia");
        if (box) box = childBox(data, *box, "minf");
        if (box) box = childBox(data, *box, "stbl");
        if (box) box = childBox(data, *box, "stts");
        if (!box || box->payload + 8 > box->end) return std::nullopt;
        const std::uint64_t entries = bigEndian(byte(box->payload + 4), 4);
        // Dividing the room left, instead of multiplying the count, bounds the table before the
        // loop reads its 8-byte entries.
        if (entries > (box->end - box->payload - 8) / 8) return std::nullopt;
        SampleTableSteps steps;
        bool stepsBack = false, perFrame = true;
        std::uint64_t span = 0;
        for (std::size_t i = 0; i < entries; ++i) {
            const auto count = static_cast<std::uint32_t>(bigEndian(byte(box->payload + 8 + 8 * i), 4));
            // Read as signed: 0xFFFFFC00 is a step back of 1024.
            const auto delta = static_cast<std::int32_t>(bigEndian(byte(box->payload + 12 + 8 * i), 4));
            if (count == 0) continue;
            // Widened before negating, as the lowest int32 has no positive counterpart. One
            // product stays below 2^63 and the span so far is at most 2^62, so the sum can't wrap
            // before the check.
            span += std::uint64_t{count} * static_cast<std::uint64_t>(delta < 0 ? -std::int64_t{delta} : delta);
            if (span > kMostSpan) return std::nullopt;
            stepsBack = stepsBack || delta < 0;
            perFrame = perFrame && (delta == 1 || delta < 0);
            // Equal neighbours merge unless the count would pass 32 bits: {100, 1}, {50, 1}, {1,
            // -30} become {150, 1}, {1, -30}, with a total of 120.
            if (!steps.runs_.empty() && steps.runs_.back().delta == delta && steps.runs_.back().count <= UINT32_MAX - count)
                steps.runs_.back().count += count;
            else if (steps.runs_.size() < kMostRuns)
                steps.runs_.push_back({count, delta});
            else
                return std::nullopt;
            steps.total_ += std::int64_t{count} * delta;
        }
        if (!stepsBack) return std::nullopt;
        steps.perFrame_ = perFrame;
        return steps;
    }
    return std::nullopt;
}

// Over the runs {150, 1}, {1, -30}, advance(151) takes 150 samples to time 150, then one back to
// 120. One more sample returns false and leaves the time at 120.
bool SampleTableSteps::advance(std::int64_t samples) {
    while (samples > 0 && run_ < runs_.size()) {
        const Run& run = runs_[run_];
        const std::int64_t take = std::min<std::int64_t>(samples, run.count - within_);
        time_ += take * run.delta;
        samples -= take;
        within_ += static_cast<std::uint32_t>(take);
        // Moving on at once keeps within_ below the current run's count, and makes ended() true
        // right after the last sample.
        if (within_ == run.count) ++run_, within_ = 0;
    }
    return samples == 0;
}

}  // namespace bc::media
