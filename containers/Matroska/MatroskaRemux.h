#pragma once
// The audio-replacing remux writer and the check of its output (the two
// steps of Matroska::replaceAudio after encoding).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "containers/Matroska/Matroska.h"
#include "containers/Matroska/MatroskaCopyTiming.h"
#include "containers/Matroska/MatroskaReader.h"
#include "containers/OpusContainer/Bytes.h"
#include "containers/OpusContainer/OpusFile.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::Matroska {

// Track number -> SHA-256 (64 lower-case hex characters) of the bytes of
// every block of that track copied from the source.
using TrackDigests = std::map<std::int64_t, std::string>;

// Writes `output` (created exclusively) from the source's bytes with track
// `trackNumber` rebuilt as Opus and its blocks replaced by `encoded`'s
// packets, laid into the source's Clusters by time from
// timing.startNanoseconds() on, and Cues at the first keyframe of each
// Cluster. A source that states no length (written live), or more than its
// content (cut short), gets the end of its longest track as Duration.
// Returns the digests of the copied blocks. On failure the partial file
// stays; nothing is written before the track lookup passes (noAudio).
TrackDigests writeReplacingAudio(ByteView source, const Layout& layout, std::int64_t trackNumber,
                                 const OpusFile::Encoded& encoded, const CopyTiming& timing,
                                 const std::filesystem::path& output, const CancellationCheck& check);
// The same, scanning the source, with `encoded` from time 0.
TrackDigests writeReplacingAudio(ByteView source, std::int64_t trackNumber, const OpusFile::Encoded& encoded,
                                 const std::filesystem::path& output, const CancellationCheck& check);

// What the copy's cleaned track is checked against: the source's timing and
// the cleaned audio on the decoded recording's timeline (its frame
// timing.leadFrames is the copy's first).
struct CleanedOrigin {
    CopyTiming timing;
    std::filesystem::path cleaned;
    std::vector<int> samples;  // each packet's 48 kHz length, in order
};

// Reads `output` back and proves that the other tracks' blocks are unchanged,
// the Opus track holds `packets` blocks, the copy states its length, its
// seek index and Cues point where they say, and the Opus track decodes to
// exactly `frames` samples. Without `origin` its first sample must play at
// time 0. With it, against the picture the first plays where the source's
// first sample played ("cleaned audio has the wrong length" otherwise),
// and the decode, cross-correlated with origin.cleaned at its start, middle
// and end, lies within the tolerance of its place, as does every Opus
// block's time against its packet's place in the audio ("cleaned audio
// out of step with the picture"). The copy's sound must cover the cleaned
// audio: all of it from the frames left out before the track's first
// sample, which must hold no sound ("cleaned audio left out of the copy"
// otherwise). Throws outputCheckFailed; `decoded` (when given)
// is shown the decode. The file itself is left untouched.
void verifyReplacedAudio(const std::filesystem::path& output, std::int64_t trackNumber, const TrackDigests& expected,
                         std::size_t packets, std::int64_t frames, const CancellationCheck& check,
                         const DecodedAudioSink& decoded = {}, const std::optional<CleanedOrigin>& origin = std::nullopt);

}  // namespace bc::Matroska
