#include "platform/media/SampleTableSteps.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace bc::media {
namespace {

constexpr std::uint64_t kMostMovieBytes = std::uint64_t{256} << 20;
// No time the table gives may leave int64: the sum of its deltas' sizes is bounded.
constexpr std::uint64_t kMostSpan = std::uint64_t{1} << 62;
constexpr std::size_t kMostRuns = std::size_t{1} << 22;  // 64 MB of runs; a larger table is left to FFmpeg

std::uint64_t bigEndian(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// One box inside [from, to) of `data`: its type, and where its payload is.
struct Box {
    std::string_view type;
    std::size_t payload = 0, end = 0;
};
std::optional<Box> boxAt(std::string_view data, std::size_t at, std::size_t to) {
    if (at + 8 > to) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    std::uint64_t size = bigEndian(p, 4);
    std::size_t header = 8;
    if (size == 1) {
        if (at + 16 > to) return std::nullopt;
        size = bigEndian(p + 8, 8);
        header = 16;
    } else if (size == 0) {
        size = to - at;
    }
    if (size < header || size > to - at) return std::nullopt;
    return Box{std::string_view(data).substr(at + 4, 4), at + header, at + static_cast<std::size_t>(size)};
}
std::optional<Box> child(std::string_view data, const Box& parent, std::string_view type) {
    for (std::size_t at = parent.payload; auto box = boxAt(data, at, parent.end); at = box->end)
        if (box->type == type) return box;
    return std::nullopt;
}

// The 'moov' box of the file, read whole (bounded).
std::optional<std::string> movieBox(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    std::optional<std::string> out;
    for (off_t at = 0; at + 8 <= end;) {
        std::array<unsigned char, 16> h{};
        if (::pread(fd, h.data(), h.size(), at) < 8) break;
        std::uint64_t size = bigEndian(h.data(), 4);
        if (size == 1) size = bigEndian(h.data() + 8, 8);
        else if (size == 0) size = static_cast<std::uint64_t>(end - at);
        if (size < 8 || size > static_cast<std::uint64_t>(end - at)) break;
        if (std::string_view(reinterpret_cast<const char*>(h.data() + 4), 4) == "moov") {
            if (size > kMostMovieBytes) break;
            std::string bytes(static_cast<std::size_t>(size), '\0');
            if (::pread(fd, bytes.data(), bytes.size(), at) == static_cast<ssize_t>(bytes.size())) out = std::move(bytes);
            break;
        }
        at += static_cast<off_t>(size);
    }
    ::close(fd);
    return out;
}

}  // namespace

std::optional<SampleTableSteps> SampleTableSteps::read(const std::filesystem::path& path, int trackId) {
    const std::optional<std::string> movie = movieBox(path);
    if (!movie) return std::nullopt;
    return fromBytes(*movie, trackId);
}

std::optional<SampleTableSteps> SampleTableSteps::fromBytes(std::string_view bytes, int trackId) {
    const std::string_view data = bytes.substr(0, std::min<std::size_t>(bytes.size(), kMostMovieBytes));
    std::optional<Box> moov = boxAt(data, 0, data.size());
    while (moov && moov->type != "moov") moov = boxAt(data, moov->end, data.size());
    if (!moov) return std::nullopt;
    const auto byte = [&](std::size_t at) { return reinterpret_cast<const unsigned char*>(data.data() + at); };
    for (std::size_t at = moov->payload; auto trak = boxAt(data, at, moov->end); at = trak->end) {
        if (trak->type != "trak") continue;
        const auto tkhd = child(data, *trak, "tkhd");
        if (!tkhd || tkhd->payload + 24 > tkhd->end) continue;
        const std::size_t idAt = tkhd->payload + (*byte(tkhd->payload) == 1 ? 20 : 12);
        if (static_cast<int>(bigEndian(byte(idAt), 4)) != trackId) continue;
        std::optional<Box> box = child(data, *trak, "mdia");
        if (box) box = child(data, *box, "minf");
        if (box) box = child(data, *box, "stbl");
        if (box) box = child(data, *box, "stts");
        if (!box || box->payload + 8 > box->end) return std::nullopt;
        const std::uint64_t entries = bigEndian(byte(box->payload + 4), 4);
        if (entries > (box->end - box->payload - 8) / 8) return std::nullopt;
        SampleTableSteps steps;
        bool stepsBack = false, perFrame = true;
        std::uint64_t span = 0;
        for (std::size_t i = 0; i < entries; ++i) {
            const auto count = static_cast<std::uint32_t>(bigEndian(byte(box->payload + 8 + 8 * i), 4));
            const auto delta = static_cast<std::int32_t>(bigEndian(byte(box->payload + 12 + 8 * i), 4));
            if (count == 0) continue;
            span += std::uint64_t{count} * static_cast<std::uint64_t>(delta < 0 ? -std::int64_t{delta} : delta);
            if (span > kMostSpan) return std::nullopt;
            stepsBack = stepsBack || delta < 0;
            perFrame = perFrame && (delta == 1 || delta < 0);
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

bool SampleTableSteps::advance(std::int64_t samples) {
    while (samples > 0 && run_ < runs_.size()) {
        const Run& run = runs_[run_];
        const std::int64_t take = std::min<std::int64_t>(samples, run.count - within_);
        time_ += take * run.delta;
        samples -= take;
        within_ += static_cast<std::uint32_t>(take);
        if (within_ == run.count) ++run_, within_ = 0;
    }
    return samples == 0;
}

}  // namespace bc::media
