#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaElements.h"
#include "containers/Matroska/MatroskaFailure.h"
#include "containers/Matroska/MatroskaMappedFile.h"
#include "containers/Matroska/MatroskaReader.h"
#include "containers/Matroska/MatroskaRemux.h"
#include "containers/Matroska/MatroskaRemuxIndex.h"
#include "containers/Matroska/MatroskaStrings.h"
#include "containers/Matroska/MatroskaTime.h"
#include "containers/OpusContainer/OpusFileFailure.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc::Matroska {

namespace S = MatroskaStrings;
namespace E = MatroskaElements;

namespace {

[[noreturn]] void failed(std::string_view detail) { throw MatroskaFailure::outputCheckFailed(std::string(detail)); }

bool indexed(std::uint32_t id) {
    return id == E::info || id == E::tracks || id == E::chapters || id == E::tags || id == E::attachments ||
           id == E::cues;
}

// The SeekHead names exactly the Info, Tracks, Chapters, Tags, Attachments
// and Cues of the copy, each where it starts; the Cues list, for every
// Cluster holding a keyframe of the cue track, its first one.
void verifyIndex(ByteView bytes, const Layout& layout, const std::vector<CuePoint>& expectedCues) {
    const auto position = [&](const EBMLElement& element) {
        return static_cast<std::int64_t>(element.start - layout.segmentPayloadStart);
    };
    std::multiset<std::pair<std::uint32_t, std::int64_t>> entries, elements;
    std::vector<CuePoint> cues;
    for (const EBMLElement& element : layout.level1) {
        if (indexed(element.id)) elements.insert({element.id, position(element)});
        if (element.id == E::cues) {
            const auto points = readCues(bytes, element);
            cues.insert(cues.end(), points.begin(), points.end());
        }
        if (element.id != E::seekHead) continue;
        for (const EBMLElement& seek : children(bytes, element.data)) {
            if (seek.id != E::seek) continue;
            std::uint32_t id = 0;
            std::int64_t at = -1;
            for (const EBMLElement& field : children(bytes, seek.data)) {
                if (field.id == E::seekID) id = static_cast<std::uint32_t>(readUnsigned(bytes, field.data));
                if (field.id == E::seekPosition) at = static_cast<std::int64_t>(readUnsigned(bytes, field.data));
            }
            entries.insert({id, at});
        }
    }
    if (entries != elements || cues != expectedCues) failed(S::seekIndexWrong);
}

}  // namespace

void verifyReplacedAudio(const std::filesystem::path& output, std::int64_t trackNumber, const TrackDigests& expected,
                         std::size_t packets, std::int64_t frames, const CancellationCheck& check,
                         const DecodedAudioSink& decoded) {
    {
        const MappedFile mapped(output);
        const ByteView bytes = mapped.bytes();
        const Layout layout = scanLayout(bytes, true);
        bool found = false;
        for (const MatroskaTrackEntry& entry : layout.tracks)
            if (entry.number == trackNumber && entry.codec == "A_OPUS") found = true;
        if (!found) failed(S::cleanedTrackMissing);

        std::size_t count = 0;
        std::map<std::int64_t, crypto::Sha256> digests;
        const std::int64_t cueTrackNumber = cueTrack(layout.tracks, trackNumber);
        std::vector<CuePoint> expectedCues;
        std::int64_t lastBlock = std::numeric_limits<std::int64_t>::min();
        for (const EBMLElement& cluster : layout.level1) {
            if (cluster.id != E::cluster) continue;
            check();
            const auto clusterTime = static_cast<Wide>(clusterTimestamp(bytes, cluster.data));
            bool cued = false;
            for (const EBMLElement& child : children(bytes, cluster.data)) {
                const auto block = blockHeader(bytes, child.id, child.data);
                if (!block) continue;
                lastBlock = std::max(lastBlock, blockNanoseconds(clusterTimestamp(bytes, cluster.data), block->timecode, layout.scale));
                if (!cued && block->track == cueTrackNumber && block->keyframe) {
                    const std::int64_t time = std::max<std::int64_t>(0, narrowTime(clusterTime + block->timecode));
                    const auto position = static_cast<std::int64_t>(cluster.start - layout.segmentPayloadStart);
                    expectedCues.push_back({time, cueTrackNumber, position});
                    cued = true;
                }
                if (block->track == trackNumber) {
                    ++count;
                    continue;
                }
                digests[block->track].update(bytes.data() + child.start, child.data.end - child.start);
            }
        }
        TrackDigests found_;
        for (auto& [number, digest] : digests) found_[number] = crypto::toHex(digest.finish());
        if (found_ != expected) failed(S::otherTracksChanged);
        if (count != packets) failed(S::packetsMissing);
        if (!layout.info || !statedDuration(bytes, *layout.info)) failed(S::lengthNotStated);
        // Reading takes a recording's real length where its Duration says
        // more; the copy must state its own exactly (a second covers the
        // picture's last frame).
        if (static_cast<double>(lastBlock) < layout.duration * 1e9 - 1e9) failed(S::endsBeforeDuration);
        verifyIndex(bytes, layout, expectedCues);
    }

    const fs::TemporaryFolder folder = fs::TemporaryFolder::create("matroska-check-");
    // What the reading rejects here is the copy just written, not the
    // recording it came from: its sentence says so.
    ExtractedAudio extracted;
    try {
        extracted = extractAudio(output, trackNumber, folder.path(), check);
    } catch (const MatroskaFailure& failure) {
        if (failure.failureCase() != MatroskaFailure::Case::damaged) throw;
        failed(failure.detail());
    } catch (const OpusFileFailure& failure) {
        if (failure.failureCase() != OpusFileFailure::Case::damaged) throw;
        failed(failure.detail());
    }
    if (!extracted.isDecoded48k || media::AudioFileReader(extracted.file).frames() != frames || extracted.leadNanoseconds != 0)
        failed(S::wrongLength);
    if (decoded) decoded(extracted.file);
}

}  // namespace bc::Matroska
