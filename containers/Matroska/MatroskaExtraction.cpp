/*
 * Pulls one audio track out of a Matroska file into a file of its own, with the times needed to
 * line it up with the other tracks. extractAudio maps the source and extractAudioTrack does the
 * work: it feeds the track's frames to an AudioSink while noting block times, then finishes the
 * sink. Opus packets, held in memory until then, are decoded to a 48 kHz CAF with silence in the
 * gaps; for other codecs the sink's own file is returned with the place of its frames.
 */
#include "containers/Matroska/MatroskaExtraction.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "containers/Matroska/MatroskaAudioSink.h"
#include "containers/Matroska/MatroskaElements.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaMappedFile.h"
#include "containers/Matroska/MatroskaReader.h"
#include "containers/Matroska/MatroskaStrings.h"
#include "containers/Matroska/MatroskaTime.h"
#include "containers/OpusContainer/LostPackets.h"
#include "containers/OpusContainer/OpusFile.h"
#include "containers/OpusContainer/OpusHead.h"
#include "containers/OpusContainer/SampleTime.h"
#include "platform/errors/Failure.h"
#include "platform/fs/DiskSpace.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/TimestampPlacement.h"

namespace bc::Matroska {

namespace S = MatroskaStrings;
namespace E = MatroskaElements;

namespace {

// Room for the file's headers beyond its samples.
constexpr std::uint64_t kDecodedMargin = 1 << 20;

// The decoded length comes from the packets themselves, never from the
// file's Duration; a track of tiny packets can still decode to far more than
// its size, so the disk must have room for it before anything is written.
void requireRoom(const std::filesystem::path& folder, const std::filesystem::path& file, std::int64_t frames,
                 int channels) {
    const auto available = fs::availableBytes(folder);
    // Four bytes per sample: an hour of stereo at 48 kHz is 172,800,000 frames, so 1,382,400,000
    // bytes plus the margin. The 128-bit product cannot wrap for a huge frame count.
    const auto need = static_cast<unsigned __int128>(frames) * static_cast<unsigned>(channels) * 4 + kDecodedMargin;
    // When the free space is unknown the check is skipped. Otherwise the error is the one a full
    // disk would give.
    if (available && need > *available) throwSystemFailure("write", file.string(), ENOSPC);
}

}  // namespace

ExtractedAudio extractAudioTrack(ByteView bytes, std::int64_t trackNumber, const std::filesystem::path& folder,
                                 const CancellationCheck& check) {
    const Layout layout = scanLayout(bytes, true);
    const MatroskaTrackEntry* entry = nullptr;
    for (const MatroskaTrackEntry& candidate : layout.tracks) {
        if (candidate.number == trackNumber && candidate.type == 2) {
            entry = &candidate;
            break;
        }
    }
    if (!entry) throw MatroskaFailure::noAudio();
    // Checked before the sink is built, since building it may already create a file in the folder.
    if (entry->otherEncoding) throw MatroskaFailure::unsupportedCodec(std::string(S::compressedOrEncrypted));

    // The sink keeps a reference to the entry, which lives in layout, so layout must outlive it.
    AudioSink sink(*entry, folder, bytes.size());
    const bool opusTrack = sink.kind() == AudioSink::Kind::opus;
    std::optional<std::int64_t> lead;
    // Opus packets are placed by their blocks' times (see LostPackets).
    std::vector<OpusFile::TimedBlock> opusBlocks;
    // Other codecs: each frame's place in the output and its block's time.
    std::vector<PlacedFrame> placed;
    // Once false it stays false: the extraction goes on, but no frame placement is returned.
    bool placeable = true;
    std::int64_t lastDiscardPadding = 0;
    // The file starts at its earliest block of any track: a clock offset all
    // tracks share is no lead; a damaged block time before it moves nothing
    // (see platform/media/TimestampPlacement.h).
    media::TimelineStart timelineStart(1e9);
    // The other tracks' block times: a picture that runs through a gap at
    // the end proves the clock ran.
    std::vector<std::int64_t> others;
    // Damaged bytes in a Cluster cost only the blocks they cover.
    const std::set<std::int64_t> tracks = trackNumbers(layout.tracks);
    for (const EBMLElement& cluster : layout.level1) {
        if (cluster.id != E::cluster) continue;
        check();
        std::uint64_t clusterTime = 0;
        for (const EBMLElement& child : clusterChildren(bytes, cluster.data, tracks)) {
            if (child.id == E::timestamp) {
                clusterTime = readUnsigned(bytes, child.data);
                continue;
            }
            const auto block = blockHeader(bytes, child.id, child.data);
            if (!block) continue;
            const std::int64_t time = blockNanoseconds(clusterTime, block->timecode, layout.scale);
            timelineStart.add(block->track, time);
            if (block->track != trackNumber) {
                others.push_back(time);
                continue;
            }
            // The track's first block in file order, not its earliest.
            if (!lead) lead = time;
            // Taken before the block's frames are appended, so the count is the index of its first
            // packet.
            if (opusTrack) opusBlocks.push_back({sink.opusSamples().size(), time});
            bool first = true;
            for (const ByteRange& frame : lacedFrames(bytes, *block)) {
                // Sizes are measured on the output, because the sink may add bytes to a frame,
                // such as an ADTS header or a stripped header put back.
                const std::int64_t at = sink.written();
                sink.append(bytes.subspan(frame.start, frame.size()));
                if (opusTrack || !placeable) continue;
                const std::int64_t size = sink.written() - at;
                if (size > std::numeric_limits<std::int32_t>::max()) {
                    placeable = false;
                    placed.clear();
                    continue;
                }
                // Only the first frame of a block has a known time: a block at 2 s with three
                // laced frames gives 2 s, none, none.
                placed.push_back({at, static_cast<std::int32_t>(size), first ? std::optional(time) : std::nullopt});
                first = false;
            }
            // Overwritten by each block of the track, so the value of the last one remains for the
            // end trim.
            lastDiscardPadding = block->discardPadding;
        }
    }
    if (!lead) throw MatroskaFailure::damaged(std::string(S::noPackets));
    const std::int64_t firstBlock = *timelineStart.start();
    // A Duration that says more than the blocks hold (a writer that
    // crashed) gives way to the real length, as every player reads it.
    const std::int64_t trackStart = *lead;
    *lead = narrowTime(static_cast<Wide>(*lead) - firstBlock);
    for (PlacedFrame& frame : placed)
        if (frame.nanoseconds) frame.nanoseconds = narrowTime(static_cast<Wide>(*frame.nanoseconds) - firstBlock);
    // Turns the other tracks' times into units of `rate` counted from `from`: 2 s after it is
    // 96,000 at a rate of 48,000, and stays in nanoseconds at 1e9. It rewrites and moves out
    // `others`, so it may run only once; each of the two return paths calls it once.
    const auto othersRun = [&](std::int64_t from, double rate) {
        for (std::int64_t& time : others) time = narrowTime((static_cast<Wide>(time) - from) * static_cast<Wide>(rate) / 1'000'000'000);
        return media::stampRuns(std::move(others), static_cast<std::int64_t>(rate * media::TimestampPlacement::kEndDamageSeconds));
    };

    AudioSink::Result result = sink.finish();
    if (auto* file = std::get_if<std::filesystem::path>(&result)) {
        const int delay = decoderDelaySamples(entry->codec);
        const double rate = entry->sampleRate > 0 ? entry->sampleRate : 48000.0;
        const auto delayNanoseconds = static_cast<Wide>(std::llround(delay * 1e9 / rate));
        const Wide unabsorbed = static_cast<Wide>(entry->codecDelay) - delayNanoseconds;
        // The same rule as firstSample in MatroskaCopyTiming.cpp; the two must agree, or a copy's
        // audio would be placed off the time reported here.
        const Wide shift = unabsorbed > 0 ? unabsorbed : 0;
        for (PlacedFrame& frame : placed)
            if (frame.nanoseconds) frame.nanoseconds = narrowTime(static_cast<Wide>(*frame.nanoseconds) - shift);
        // The other tracks are counted from firstBlock + shift because the frames have had both
        // taken off, which keeps them on one clock.
        ExtractedAudio extracted{*file, false, narrowTime(static_cast<Wide>(*lead) - shift), std::move(placed), {}, {}, 0, 0,
                                 othersRun(narrowTime(firstBlock + shift), 1e9)};
        // Bare Vorbis packets carry neither their setup headers nor their rate, so these travel
        // beside the file. A channel count of 0 becomes 1, and one of 12 becomes 8.
        if (entry->codec == "A_VORBIS") {
            extracted.bareCodec = "vorbis";
            extracted.codecPrivate = entry->codecPrivate;
            extracted.sampleRate = entry->sampleRate;
            extracted.channels = static_cast<int>(std::clamp<std::int64_t>(entry->channels, 1, 8));
        }
        return extracted;
    }

    auto& opus = std::get<AudioSink::OpusPackets>(result);
    OpusFile::Parsed parsed;
    parsed.container = OpusContainerKind::webm;
    parsed.head = OpusHead::parse(entry->codecPrivate);
    const OpusFile::TrackDelay delay = OpusFile::trackDelay(parsed.head.preSkip, entry->codecDelay);
    // Replaced before the frame count and the gap search below, which both read it.
    parsed.head.preSkip = delay.preSkip;
    // A negative padding trims nothing; 13.5 ms trims 648 samples.
    const std::int64_t endTrim = nanosecondsToSamples(static_cast<double>(std::max<std::int64_t>(0, lastDiscardPadding)));
    Wide total = 0;
    for (int s : opus.samples) total += s;
    // 100 packets of 960 samples make 96,000; less a pre-skip of 312 and a trim of 648, 95,040
    // frames remain. A track shorter than its trims gives 0.
    const Wide frames = total - parsed.head.preSkip - endTrim;
    parsed.frames = frames > 0 ? static_cast<std::int64_t>(frames) : 0;
    parsed.packets = std::move(opus.packets);
    parsed.samples = std::move(opus.samples);
    parsed.hasVideo = false;
    // The stated Duration is passed on only when positive and below 1e12 s, which also keeps the
    // product with 48,000 within 64 bits. The other tracks' times are counted from this track's
    // first block, since the lead before it is returned separately.
    parsed.gaps = OpusFile::silenceForLostPackets(
        parsed.samples, opusBlocks, parsed.head.preSkip, parsed.frames,
        layout.duration > 0 && layout.duration < 1e12 ? std::optional(static_cast<std::int64_t>(layout.duration * 48000)) : std::nullopt, false,
        othersRun(trackStart, 48000.0));
    // Has to follow the assignment above, which would overwrite it, and precede the sum below, so
    // that the room asked for includes this silence.
    if (delay.leadingSilence > 0) parsed.gaps.insert(parsed.gaps.begin(), OpusFile::SilenceGap{0, delay.leadingSilence});
    Wide silence = 0;
    for (const OpusFile::SilenceGap& gap : parsed.gaps) silence += gap.frames;

    const std::filesystem::path decoded = folder / ("matroska-opus-" + fs::uuidString() + ".caf");
    requireRoom(folder, decoded, narrowTime(static_cast<Wide>(parsed.frames) + silence), parsed.head.channels);
    OpusFile::decodeToFile(parsed, decoded, check);
    // The lead stays the block's own time, because the leading silence is already inside the
    // decoded file.
    return {decoded, true, *lead, {}, {}, {}, 0, 0, {}};
}

ExtractedAudio extractAudio(const std::filesystem::path& source, std::int64_t trackNumber,
                            const std::filesystem::path& folder, const CancellationCheck& check) {
    // The view passed on points into this mapping, which must stay open until the extraction
    // returns.
    const MappedFile mapped(source);
    return extractAudioTrack(mapped.bytes(), trackNumber, folder, check);
}

}  // namespace bc::Matroska
