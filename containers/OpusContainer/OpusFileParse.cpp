#include "containers/OpusContainer/OpusFile.h"

#include <algorithm>
#include <vector>

#include "containers/OpusContainer/CodecNames.h"
#include "containers/OpusContainer/OggReader.h"
#include "containers/OpusContainer/OpusContainerStrings.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "containers/OpusContainer/SampleTime.h"
#include "containers/OpusContainer/LostPackets.h"
#include "containers/OpusContainer/WebMReader.h"
#include "platform/fs/PathExtension.h"

namespace bc {

namespace S = OpusContainerStrings;

std::string_view rawValue(OpusContainerKind kind) { return kind == OpusContainerKind::ogg ? "ogg" : "webm"; }

namespace OpusFile {

namespace {

[[noreturn]] void damaged(std::string_view detail) { throw OpusFileFailure::damaged(std::string(detail)); }

std::vector<int> packetDurations(const PacketList& packets) {
    std::vector<int> samples;
    samples.reserve(packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto duration = opusPacketSamples(packets[i]);
        if (!duration) damaged(S::malformedPacket);
        samples.push_back(*duration);
    }
    return samples;
}

}  // namespace

std::int64_t totalSamples(std::span<const int> samples) {
    std::int64_t total = 0;
    for (int s : samples) total += s;
    return total;
}

const std::set<std::string>& fileExtensions() {
    static const std::set<std::string> extensions{"opus", "ogg", "oga", "webm", "weba", "mka"};
    return extensions;
}

bool handles(const std::filesystem::path& file) { return fileExtensions().count(lowerExtension(file)) != 0; }

std::string oggStreamKind(std::optional<ByteView> firstPacket) {
    if (!firstPacket) return "unrecognised";
    const ByteView p = *firstPacket;
    if (p.size() >= 8 && p[0] == 0x01 && startsWith(p.subspan(1), "vorbis")) return "Ogg Vorbis";
    if (!p.empty() && p[0] == 0x7F && startsWith(p.subspan(1), "FLAC")) return "Ogg FLAC";
    if (startsWith(p, "Speex")) return "Speex";
    if (!p.empty() && p[0] == 0x80 && startsWith(p.subspan(1), "theora")) return "Theora video without Opus";
    return "unrecognised";
}

std::string webmCodecKind(std::string_view codec) {
    if (codec == S::noAudioKind) return std::string(S::noAudioKind);
    if (codec.substr(0, 2) != "A_") return "unrecognised";
    if (auto name = knownCodecName(codec)) return *name;
    return std::string(codec.substr(2));
}

namespace {

// A millisecond at 48 kHz and a sample: how far one granule may be from
// where the one before it says it is.
constexpr std::int64_t kExactTolerance = 49;

// One Ogg Opus stream: header, comment header, audio packets, and the
// length its last granule position gives.
Parsed parseOggStream(const OggReader::Stream& stream) {
    Parsed parsed;
    parsed.container = OpusContainerKind::ogg;
    parsed.head = OpusHead::parse(stream.packets[0]);
    if (stream.size() < 2 || !startsWith(stream.packets[1], "OpusTags")) damaged(S::missingComments);

    std::size_t audioBytes = stream.packets.totalBytes() - stream.packets[0].size() - stream.packets[1].size();
    parsed.packets.reserve(stream.size() - 2, audioBytes);
    for (std::size_t i = 2; i < stream.size(); ++i) parsed.packets.push_back(stream.packets[i]);
    parsed.samples = packetDurations(parsed.packets);

    const std::int64_t total = totalSamples(parsed.samples);
    const std::int64_t preSkip = parsed.head.preSkip;
    parsed.hasVideo = false;
    // A page's granule position is the end of its last packet, so its
    // first packet starts that page's samples before (as FFmpeg times
    // them): the one rule places the pages by them (see LostPackets), Ogg's
    // clock being one that may jump. Blocks count from the first, so a clock
    // offset is no lead.
    std::vector<TimedBlock> blocks;
    // Each page that has a granule: it, and the samples of the packets before the page.
    std::vector<std::pair<std::int64_t, std::int64_t>> pages;
    std::size_t pageStart = 0;
    std::int64_t pageSamples = 0, before = 0;
    for (std::size_t i = 2; i < stream.size(); ++i) {
        pageSamples += parsed.samples[i - 2];
        const auto granule = stream.packet(i).granule;
        if (!granule) continue;
        if (*granule >= pageSamples && *granule < (std::int64_t{1} << 46))
            blocks.push_back({pageStart, (*granule - pageSamples) * 62500 / 3});  // nanoseconds at 48 kHz
        pages.emplace_back(*granule, before);
        pageStart = i - 1;
        before += pageSamples;
        pageSamples = 0;
    }
    if (blocks.empty() || blocks.front().firstPacket != 0) blocks.insert(blocks.begin(), TimedBlock{0, blocks.empty() ? 0 : blocks.front().nanoseconds});
    // The end is where the packets end. The last granule may cut what its
    // page and those after it hold, measured from the page before (so a
    // clock that jumped, or a damaged last granule, cuts nothing).
    std::int64_t trim = 0;
    if (!pages.empty()) {
        const auto [last, start] = pages.back();
        const std::int64_t tail = total - start;  // samples of the last timed page and after
        std::int64_t from = pages.size() > 1 ? pages[pages.size() - 2].first : start;
        // A page before it that departs from the one before that (a late
        // stamp) gives way to where that one says it ends.
        if (pages.size() > 2) {
            const std::int64_t earlier = pages[pages.size() - 3].first;
            constexpr std::int64_t kFar = std::int64_t{1} << 46;
            if (earlier >= 0 && earlier < kFar && from >= 0 && from < kFar) {
                const std::int64_t said = earlier + (start - pages[pages.size() - 2].second);
                if (std::llabs(from - said) > kExactTolerance) from = said;
            }
        }
        if (last >= from && last - from <= tail) trim = tail - (last - from);
    }
    const std::int64_t limit = total - trim;
    parsed.frames = limit > preSkip ? limit - preSkip : 0;
    // The stream's own length, for telling damage from a gap: the pages'
    // granules as far as the one before the last say it, or the packets'.
    const std::int64_t stated =
        pages.size() > 1 && pages[pages.size() - 2].first < (std::int64_t{1} << 46)
            ? std::max(total, pages[pages.size() - 2].first + (total - pages.back().second))
            : total;
    parsed.gaps = silenceForLostPackets(parsed.samples, blocks, preSkip, parsed.frames, stated, true);
    return parsed;
}

}  // namespace

Parsed parseOgg(ByteView bytes) {
    OggReader::Result read = OggReader::read(bytes, "OpusHead");
    if (!read.stream) {
        std::optional<ByteView> first;
        if (read.firstPacket) first = ByteView(*read.firstPacket);
        throw OpusFileFailure::notOpus(oggStreamKind(first));
    }
    Parsed parsed = parseOggStream(*read.stream);
    if (read.links.empty()) return parsed;
    // A chained file: every link in order, each with its own header.
    parsed.links.push_back(Link{parsed.head, 0, parsed.packets.size(), parsed.frames});
    for (const OggReader::Stream& stream : read.links) {
        Parsed link = parseOggStream(stream);
        if (link.head.channels != parsed.head.channels)
            throw OpusFileFailure::chainedChannels(parsed.head.channels, link.head.channels);
        parsed.links.push_back(Link{link.head, parsed.packets.size(), link.packets.size(), link.frames});
        for (SilenceGap gap : link.gaps) parsed.gaps.push_back({gap.at + parsed.frames, gap.frames});
        for (std::size_t i = 0; i < link.packets.size(); ++i) parsed.packets.push_back(link.packets[i]);
        parsed.samples.insert(parsed.samples.end(), link.samples.begin(), link.samples.end());
        parsed.frames += link.frames;
    }
    return parsed;
}

Parsed parseWebM(ByteView bytes) {
    WebMReader::Result read = WebMReader::read(bytes);
    if (!read.opus) throw OpusFileFailure::notOpus(webmCodecKind(read.kind));
    WebMReader::OpusTrack& track = *read.opus;
    Parsed parsed;
    parsed.container = OpusContainerKind::webm;
    parsed.head = OpusHead::parse(track.codecPrivate);
    const TrackDelay delay = trackDelay(parsed.head.preSkip, track.codecDelay);
    parsed.head.preSkip = delay.preSkip;
    parsed.packets = std::move(track.packets);
    parsed.samples = packetDurations(parsed.packets);
    const std::int64_t total = totalSamples(parsed.samples);
    const std::int64_t endTrim =
        nanosecondsToSamples(static_cast<double>(std::max<std::int64_t>(0, track.lastDiscardPadding)));
    // Each term is at most 2^53, so the difference cannot overflow.
    parsed.frames = std::max<std::int64_t>(0, total - parsed.head.preSkip - endTrim);
    parsed.hasVideo = track.hasVideo;
    parsed.gaps = silenceForLostPackets(
        parsed.samples, track.blocks, parsed.head.preSkip, parsed.frames,
        track.declaredSeconds > 0 && track.declaredSeconds < 1e12 ? std::optional(static_cast<std::int64_t>(track.declaredSeconds * 48000))
                                                                  : std::nullopt);
    if (delay.leadingSilence > 0) parsed.gaps.insert(parsed.gaps.begin(), SilenceGap{0, delay.leadingSilence});
    // A Duration that says more than the blocks hold (a writer that crashed)
    // gives way to the real length, as every player reads it.
    return parsed;
}

Parsed parse(ByteView bytes) {
    if (bytes.size() < 4) damaged(S::emptyFile);
    if (startsWith(bytes, "OggS")) return parseOgg(bytes);
    if (bytes[0] == 0x1A && bytes[1] == 0x45 && bytes[2] == 0xDF && bytes[3] == 0xA3) return parseWebM(bytes);
    damaged(S::notOggOrWebM);
}

}  // namespace OpusFile

}  // namespace bc
