#include <algorithm>
#include <cmath>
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

// Mono mix of frames [start, start + count) of a file, silence outside it.
std::vector<double> monoFrames(media::AudioFileReader& file, std::int64_t start, std::int64_t count) {
    std::vector<double> out(static_cast<std::size_t>(count), 0.0);
    const std::int64_t from = std::max<std::int64_t>(0, start);
    const std::int64_t to = std::min(file.frames(), start + count);
    if (to <= from) return out;
    for (const auto& channel : file.read(from, to - from))
        for (std::size_t i = 0; i < channel.size(); ++i) out[static_cast<std::size_t>(from - start) + i] += channel[i];
    return out;
}

double energy(const std::vector<double>& x) {
    double sum = 0;
    for (double v : x) sum += v * v;
    return sum;
}

// Where the decoded copy lies against the cleaned audio it was made from:
// around the start, the middle and the end, the loudest of a few windows
// of the decode is cross-correlated with the cleaned audio at the frame the
// copy's timeline puts it (`offset` frames on), within `reach` either way.
// True when each matches best (or as well as anywhere) within `tolerance`
// frames of lag 0, and closely.
bool inStep(media::AudioFileReader& decoded, media::AudioFileReader& cleaned, std::int64_t offset, std::int64_t tolerance,
            const CancellationCheck& check) {
    const std::int64_t frames = decoded.frames();
    const std::int64_t window = std::min<std::int64_t>(4800, frames);
    if (window < 480) return true;  // too short to measure
    const std::int64_t reach = 4800;
    for (const double at : {0.1, 0.5, 0.9}) {
        check();
        const auto centre = static_cast<std::int64_t>(at * static_cast<double>(frames - window));
        std::int64_t best = centre;
        double loudest = -1;
        for (int m = -4; m <= 4; ++m) {
            const std::int64_t candidate = std::clamp<std::int64_t>(centre + m * window, 0, frames - window);
            const double e = energy(monoFrames(decoded, candidate, window));
            if (e > loudest) loudest = e, best = candidate;
        }
        // Silence anywhere near: nothing to line up.
        if (loudest < 1e-6 * static_cast<double>(window)) continue;
        const std::vector<double> copy = monoFrames(decoded, best, window);
        const std::vector<double> source = monoFrames(cleaned, offset + best - reach, window + 2 * reach);
        std::vector<double> running(source.size() + 1, 0.0);
        for (std::size_t i = 0; i < source.size(); ++i) running[i + 1] = running[i] + source[i] * source[i];
        // A steady tone matches itself a period away as well as in place:
        // what counts is that no lag beyond the tolerance matches better.
        double top = -2, inPlace = -2;
        for (std::int64_t shift = -reach; shift <= reach; ++shift) {
            const auto base = static_cast<std::size_t>(shift + reach);
            double sum = 0;
            for (std::size_t j = 0; j < copy.size(); ++j) sum += copy[j] * source[base + j];
            const double sourceEnergy = running[base + copy.size()] - running[base];
            if (sourceEnergy <= 0) continue;
            const double score = sum / std::sqrt(loudest * sourceEnergy);
            top = std::max(top, score);
            if (std::abs(shift) <= tolerance) inPlace = std::max(inPlace, score);
        }
        if (inPlace < 0.5 || inPlace < top - 0.02) return false;
    }
    return true;
}

// Whether the first `count` frames of a file hold no sound: what a copy
// leaves out before its track's first sample is the silence a decode put
// in front of a track that starts late, never part of the recording.
bool silentBefore(media::AudioFileReader& file, std::int64_t count, const CancellationCheck& check) {
    constexpr double kSilentPeak = 0.003;  // -50 dBFS: a cleaned silence, not speech
    constexpr std::int64_t kChunk = 1 << 16;
    for (std::int64_t at = 0; at < std::min(count, file.frames()); at += kChunk) {
        check();
        for (const auto& channel : file.read(at, std::min(kChunk, std::min(count, file.frames()) - at)))
            for (const float v : channel)
                if (!(std::fabs(v) <= kSilentPeak)) return false;
    }
    return true;
}

}  // namespace

void verifyReplacedAudio(const std::filesystem::path& output, std::int64_t trackNumber, const TrackDigests& expected,
                         std::size_t packets, std::int64_t frames, const CancellationCheck& check,
                         const DecodedAudioSink& decoded, const std::optional<CleanedOrigin>& origin) {
    std::optional<std::int64_t> firstBlock, picture;
    std::vector<std::int64_t> audioTimes;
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
        const std::int64_t pictureTrack = cueTrack(layout.tracks, -1);
        for (const EBMLElement& cluster : layout.level1) {
            if (cluster.id != E::cluster) continue;
            check();
            const auto clusterTime = static_cast<Wide>(clusterTimestamp(bytes, cluster.data));
            bool cued = false;
            for (const EBMLElement& child : children(bytes, cluster.data)) {
                const auto block = blockHeader(bytes, child.id, child.data);
                if (!block) continue;
                const std::int64_t time = blockNanoseconds(clusterTimestamp(bytes, cluster.data), block->timecode, layout.scale);
                lastBlock = std::max(lastBlock, time);
                firstBlock = std::min(firstBlock.value_or(time), time);
                if (block->track == pictureTrack) picture = std::min(picture.value_or(time), time);
                if (block->track == trackNumber) audioTimes.push_back(time);
                if (!cued && block->track == cueTrackNumber && block->keyframe) {
                    const std::int64_t cueTime = std::max<std::int64_t>(0, narrowTime(clusterTime + block->timecode));
                    const auto position = static_cast<std::int64_t>(cluster.start - layout.segmentPayloadStart);
                    expectedCues.push_back({cueTime, cueTrackNumber, position});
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
    media::AudioFileReader decode(extracted.file);
    if (!extracted.isDecoded48k || decode.frames() != frames) failed(S::wrongLength);
    if (!origin) {
        if (extracted.leadNanoseconds != 0) failed(S::wrongLength);
    } else {
        // Against the picture, the cleaned track starts where the source's
        // first sample played; with no picture, on the source's clock.
        const CopyTiming& timing = origin->timing;
        const std::int64_t tolerance = timing.toleranceNanoseconds();
        const Wide start = static_cast<Wide>(firstBlock.value_or(0)) + extracted.leadNanoseconds;
        const Wide distance = picture && timing.pictureNanoseconds ? start - *picture : start;
        const Wide expected = static_cast<Wide>(timing.startNanoseconds()) -
                              (picture && timing.pictureNanoseconds ? *timing.pictureNanoseconds : 0);
        if (distance - expected > tolerance || expected - distance > tolerance) failed(S::wrongLength);
        // Every packet where its samples belong on that clock.
        if (audioTimes.size() != origin->samples.size()) failed(S::outOfStep);
        double position = static_cast<double>(timing.startNanoseconds());
        for (std::size_t i = 0; i < audioTimes.size(); ++i) {
            if (std::fabs(static_cast<double>(audioTimes[i]) - position) > static_cast<double>(tolerance)) failed(S::outOfStep);
            position += origin->samples[i] * 1e9 / 48000.0;
        }
        media::AudioFileReader cleaned(origin->cleaned);
        if (timing.leadFrames + frames != cleaned.frames() || !silentBefore(cleaned, timing.leadFrames, check)) failed(S::soundLeftOut);
        if (!inStep(decode, cleaned, timing.leadFrames, timing.toleranceFrames(), check)) failed(S::outOfStep);
    }
    if (decoded) decoded(extracted.file);
}

}  // namespace bc::Matroska
