#include "containers/Matroska/Matroska.h"

#include <algorithm>
#include <cmath>

#include "containers/Matroska/MatroskaMappedFile.h"
#include "containers/Matroska/MatroskaElements.h"
#include "containers/Matroska/MatroskaReader.h"
#include "containers/Matroska/MatroskaTime.h"
#include "containers/OpusContainer/CodecNames.h"
#include "platform/fs/PathExtension.h"

namespace bc {

std::string MatroskaTrack::codecName() const { return Matroska::codecName(codec); }

std::vector<MatroskaTrack> MatroskaInfo::audioTracks() const {
    std::vector<MatroskaTrack> audio;
    for (const MatroskaTrack& track : tracks)
        if (track.isAudio()) audio.push_back(track);
    return audio;
}

std::optional<MatroskaTrack> MatroskaInfo::videoTrack() const {
    for (const MatroskaTrack& track : tracks)
        if (track.isVideo()) return track;
    return std::nullopt;
}

namespace Matroska {

const std::set<std::string>& fileExtensions() {
    static const std::set<std::string> extensions{"mkv", "mk3d", "mka", "webm", "weba"};
    return extensions;
}

bool handles(const std::filesystem::path& file) { return fileExtensions().count(lowerExtension(file)) != 0; }

std::string codecName(std::string_view codec) {
    if (auto name = knownCodecName(codec)) return *name;
    return std::string(codec.size() >= 2 ? codec.substr(2) : std::string_view{});
}

namespace E = MatroskaElements;

namespace {

// The earliest and the latest block time of a Cluster, in seconds; none
// when it holds no block.
std::optional<std::pair<double, double>> blockTimes(ByteView bytes, const EBMLElement& cluster, std::uint64_t scale) {
    const std::uint64_t time = clusterTimestamp(bytes, cluster.data);
    std::optional<std::pair<double, double>> span;
    for (const EBMLElement& child : children(bytes, cluster.data)) {
        const auto block = blockHeader(bytes, child.id, child.data);
        if (!block) continue;
        const double at = static_cast<double>(blockNanoseconds(time, block->timecode, scale)) / 1e9;
        span = span ? std::pair{std::min(span->first, at), std::max(span->second, at)} : std::pair{at, at};
    }
    return span;
}

// The last Cluster of the file with a block, found from the end: only the
// file's tail is read, so an hour-long file is probed as fast as a short
// one. None when the tail holds no such Cluster.
std::optional<double> lastBlockTime(ByteView bytes, std::size_t segmentStart, std::uint64_t scale) {
    constexpr std::size_t kTail = 16 << 20;
    const std::size_t floor = std::max(segmentStart, bytes.size() > kTail ? bytes.size() - kTail : 0);
    const std::uint8_t id[4] = {0x1F, 0x43, 0xB6, 0x75};
    for (std::size_t at = bytes.size() >= 4 ? bytes.size() - 4 : 0; at >= floor && at + 4 <= bytes.size(); --at) {
        if (std::equal(id, id + 4, bytes.begin() + static_cast<std::ptrdiff_t>(at))) {
            const auto header = elementHeader(bytes, at);
            if (header && header->payloadStart <= bytes.size()) {
                const std::size_t end = header->unknownSize || header->size > bytes.size() - header->payloadStart
                                            ? bytes.size()
                                            : header->payloadStart + static_cast<std::size_t>(header->size);
                // A true Cluster ends the file or is followed by another
                // level-1 element; four bytes inside a frame are neither.
                const auto next = end < bytes.size() ? elementHeader(bytes, end) : std::nullopt;
                const bool placed = end == bytes.size() || (next && levelOneIDs().count(next->id) > 0);
                if (const auto span = placed ? blockTimes(bytes, EBMLElement{header->id, at, {header->payloadStart, end}}, scale)
                                             : std::nullopt)
                    return span->second;
            }
        }
        if (at == 0) break;
    }
    return std::nullopt;
}

}  // namespace

MatroskaInfo probe(ByteView bytes) {
    Layout layout = scanLayout(bytes, false);
    if (layout.duration == 0) layout = scanLayout(bytes, true);
    MatroskaInfo info;
    info.docType = layout.docType;
    info.duration = layout.duration;
    // The length shown is the one preparing gives: the recording starts at
    // its first block (a clock that starts at an hour is no hour of
    // silence), and a stated Duration the blocks contradict (600 s stated,
    // the last block at 60 s) gives way to the blocks. A damaged tail never
    // adds time.
    const auto first = std::find_if(layout.level1.begin(), layout.level1.end(), [](const EBMLElement& e) { return e.id == E::cluster; });
    const auto start = first != layout.level1.end() ? blockTimes(bytes, *first, layout.scale) : std::nullopt;
    if (start && info.duration > 0) {
        const double from = std::max(0.0, start->first);
        // ffmpeg states the Duration from time zero, mkvmerge from the first
        // block (a span): the one the last block agrees with.
        double length = info.duration - from;
        if (const auto last = lastBlockTime(bytes, layout.segmentPayloadStart, layout.scale)) {
            const double held = *last - from;
            if (std::abs(info.duration - held) < std::abs(length - held)) length = info.duration;
            if (held < length - 2.0) length = held;
        }
        info.duration = std::max(0.0, length);
    }
    for (const MatroskaTrackEntry& entry : layout.tracks) {
        info.tracks.push_back({entry.number, entry.type, entry.codec, entry.channels, entry.sampleRate, entry.name,
                               entry.language, entry.width, entry.height});
    }
    return info;
}

MatroskaInfo info(const std::filesystem::path& file) {
    const MappedFile mapped(file);
    return probe(mapped.bytes());
}

}  // namespace Matroska

}  // namespace bc
