#pragma once
// The audio-replacing remux writer and the check of its output (the two
// steps of Matroska::replaceAudio after encoding).

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "containers/Matroska/Matroska.h"
#include "containers/OpusContainer/Bytes.h"
#include "containers/OpusContainer/OpusFile.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::Matroska {

// Track number -> SHA-256 (64 lower-case hex characters) of the bytes of
// every block of that track copied from the source.
using TrackDigests = std::map<std::int64_t, std::string>;

// Writes `output` (created exclusively) from the source's bytes with track
// `trackNumber` rebuilt as Opus and its blocks replaced by `encoded`'s
// packets, laid into the source's Clusters by time, and Cues at the first
// keyframe of each Cluster. A source that states no length (written live)
// gets a Duration: the end of its longest track. Returns the digests of the
// copied blocks. On failure the partial file stays; nothing is written
// before the scan and the track lookup pass (noAudio).
TrackDigests writeReplacingAudio(ByteView source, std::int64_t trackNumber, const OpusFile::Encoded& encoded,
                                 const std::filesystem::path& output, const CancellationCheck& check);

// Reads `output` back and proves that the other tracks' blocks are unchanged,
// the Opus track holds `packets` blocks, the copy states its length, its
// seek index and Cues point where they say, and the Opus track decodes to
// exactly `frames` samples starting at time 0; throws outputCheckFailed
// otherwise; `decoded` (when given) is shown that decode. The file itself
// is left untouched.
void verifyReplacedAudio(const std::filesystem::path& output, std::int64_t trackNumber, const TrackDigests& expected,
                         std::size_t packets, std::int64_t frames, const CancellationCheck& check,
                         const DecodedAudioSink& decoded = {});

}  // namespace bc::Matroska
