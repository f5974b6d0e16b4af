/*
 * Works out from a source file's blocks when its decoded recording begins, when the replaced audio
 * track's first sample plays and how many decoded frames lie between the two. copyTiming makes one
 * pass over the Clusters and fills a CopyTiming; the member functions derive the start and the
 * tolerances from those stored values, so they mean something only once it is filled.
 */
#include "containers/Matroska/MatroskaCopyTiming.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "containers/Matroska/MatroskaAudioSink.h"
#include "containers/Matroska/MatroskaElements.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaRemuxIndex.h"
#include "containers/Matroska/MatroskaStrings.h"
#include "containers/Matroska/MatroskaTime.h"
#include "containers/OpusContainer/LostPackets.h"
#include "containers/OpusContainer/OpusHead.h"
#include "containers/OpusContainer/SampleTime.h"
#include "platform/media/TimestampPlacement.h"

namespace bc::Matroska {

namespace E = MatroskaElements;

namespace {

// Where a track's first decoded sample plays, from its first block: an Opus
// track moves by CodecDelay against its pre-skip as players read them; any
// other by the part of CodecDelay its decoder does not drop itself.
std::int64_t firstSample(std::int64_t block, const MatroskaTrackEntry& entry) {
    if (entry.codec == "A_OPUS") {
        try {
            const OpusHead head = OpusHead::parse(entry.codecPrivate);
            const OpusFile::TrackDelay delay = OpusFile::trackDelay(head.preSkip, entry.codecDelay);
            return narrowTime(static_cast<Wide>(block) + samplesToNanoseconds(delay.leadingSilence));
        } catch (const Failure&) {
            // Without a readable head there is no pre-skip to set against CodecDelay, so the
            // block's own time stands.
            return block;
        }
    }
    const double rate = entry.sampleRate > 0 ? entry.sampleRate : 48000.0;
    const auto absorbed = static_cast<Wide>(std::llround(decoderDelaySamples(entry.codec) * 1e9 / rate));
    const Wide unabsorbed = static_cast<Wide>(entry.codecDelay) - absorbed;
    // At 48,000 Hz, a decoder that drops 480 samples absorbs 10 ms; a CodecDelay of 25 ms then
    // leaves 15 ms, and the first sample plays 15 ms before its block. A decoder that drops more
    // than CodecDelay moves nothing.
    return narrowTime(static_cast<Wide>(block) - std::max<Wide>(0, unabsorbed));
}

}  // namespace

std::int64_t CopyTiming::startNanoseconds() const {
    // leadFrames is rounded down, so this can fall up to a frame before firstSampleNanoseconds.
    return narrowTime(static_cast<Wide>(originNanoseconds) + samplesToNanoseconds(leadFrames));
}

std::int64_t CopyTiming::toleranceNanoseconds() const {
    // A tick of 0.1 ms still gives 1 ms, one of 10 ms gives 10 ms. The cap of one second is
    // applied while the value is unsigned, so a huge scale cannot turn negative in the cast.
    return std::max<std::int64_t>(1'000'000, static_cast<std::int64_t>(std::min<std::uint64_t>(scale, 1'000'000'000)));
}

std::int64_t CopyTiming::toleranceFrames() const { return nanosecondsToSamples(static_cast<double>(toleranceNanoseconds())); }

CopyTiming copyTiming(ByteView bytes, const Layout& layout, std::int64_t trackNumber) {
    const MatroskaTrackEntry* entry = nullptr;
    for (const MatroskaTrackEntry& candidate : layout.tracks)
        if (candidate.number == trackNumber && candidate.type == 2) entry = &candidate;
    if (!entry) throw MatroskaFailure::noAudio();
    // verifyReplacedAudio picks the copy's picture with the same call, so both distances are
    // measured from the same kind of track.
    const std::int64_t picture = cueTrack(layout.tracks, -1);

    CopyTiming timing;
    timing.scale = layout.scale;
    // The decoded recording's origin, as its extraction finds it.
    media::TimelineStart origin(1e9);
    std::optional<std::int64_t> firstBlock;
    const std::set<std::int64_t> tracks = trackNumbers(layout.tracks);
    for (const EBMLElement& cluster : layout.level1) {
        if (cluster.id != E::cluster) continue;
        const std::uint64_t clusterTime = clusterTimestamp(bytes, cluster.data);
        for (const EBMLElement& child : clusterChildren(bytes, cluster.data, tracks)) {
            const auto block = blockHeader(bytes, child.id, child.data);
            if (!block) continue;
            const std::int64_t time = blockNanoseconds(clusterTime, block->timecode, layout.scale);
            origin.add(block->track, time);
            // The first block in file order counts here, as for the lead in extractAudioTrack; the
            // picture takes its minimum instead, because video blocks may be stored out of display
            // order.
            if (block->track == trackNumber && !firstBlock) firstBlock = time;
            if (block->track == picture)
                timing.pictureNanoseconds = std::min(timing.pictureNanoseconds.value_or(time), time);
        }
    }
    // Must come before start() is dereferenced: a block found here was also added to origin.
    if (!firstBlock) throw MatroskaFailure::damaged(std::string(MatroskaStrings::noPackets));
    timing.originNanoseconds = *origin.start();
    timing.firstSampleNanoseconds = firstSample(*firstBlock, *entry);
    const Wide lead = static_cast<Wide>(timing.firstSampleNanoseconds) - timing.originNanoseconds;
    // A lead of 20,000,000 ns gives 960 frames. A first sample at or before the origin leaves
    // nothing out.
    timing.leadFrames = lead > 0 ? static_cast<std::int64_t>(lead * 48000 / 1'000'000'000) : 0;
    return timing;
}

}  // namespace bc::Matroska
