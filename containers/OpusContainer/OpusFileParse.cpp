#include "containers/OpusContainer/OpusFile.h"

#include <algorithm>
#include <vector>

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
    if (codec == "A_VORBIS") return "Vorbis";
    if (codec == "A_AAC") return "AAC";
    if (codec == "A_FLAC") return "FLAC";
    if (codec == "A_MPEG/L3") return "MP3";
    if (codec == "A_AC3" || codec == "A_EAC3") return "Dolby Digital";
    if (codec == S::noAudioKind) return std::string(S::noAudioKind);
    if (codec.substr(0, 2) != "A_") return "unrecognised";
    return std::string(codec.substr(2));
}

namespace {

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
    // The last two granule positions, the last first.
    std::vector<std::int64_t> granules;
    for (std::size_t i = stream.size(); i > 2 && granules.size() < 2; --i)
        if (const auto granule = stream.packet(i - 1).granule) granules.push_back(*granule);
    std::int64_t end = granules.empty() ? total : granules.front();
    // The last granule may trim the end of the last page only: one that
    // lies before an earlier page's (a writer that never set it, a file
    // still being written) states no length, and the packets hold.
    if (granules.size() == 2 && granules[0] < granules[1]) end = total;
    // max(0, min(total, end) - preSkip) without overflow: end may be any
    // 64-bit value, including far below the pre-skip.
    const std::int64_t preSkip = parsed.head.preSkip;
    const std::int64_t limit = std::min(total, end);
    parsed.frames = limit > preSkip ? limit - preSkip : 0;
    parsed.hasVideo = false;
    // A page's granule position is the end of its last packet, so its
    // first packet starts that page's samples before (as FFmpeg times
    // them): a jump in them is a gap, placed by the one rule (see
    // LostPackets). Blocks count from the first, so a clock offset is no lead.
    std::vector<TimedBlock> blocks;
    std::size_t pageStart = 0;
    std::int64_t pageSamples = 0;
    for (std::size_t i = 2; i < stream.size(); ++i) {
        pageSamples += parsed.samples[i - 2];
        const auto granule = stream.packet(i).granule;
        if (!granule) continue;
        if (*granule >= pageSamples && *granule < (std::int64_t{1} << 46))
            blocks.push_back({pageStart, (*granule - pageSamples) * 62500 / 3});  // nanoseconds at 48 kHz
        pageStart = i - 1;
        pageSamples = 0;
    }
    if (blocks.empty() || blocks.front().firstPacket != 0) blocks.insert(blocks.begin(), TimedBlock{0, blocks.empty() ? 0 : blocks.front().nanoseconds});
    parsed.gaps = silenceForLostPackets(parsed.samples, blocks, preSkip, parsed.frames, end > 0 ? std::optional(end) : std::nullopt);
    // The last granule counts the silence of the gaps too: the packets end
    // that much before it.
    std::int64_t silence = 0;
    for (const SilenceGap& gap : parsed.gaps) silence += gap.frames;
    if (silence > 0 && end - silence < limit) parsed.frames = end - silence > preSkip ? end - silence - preSkip : 0;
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
