#pragma once
// Matroska and WebM recordings: recognising and describing them, pulling one
// audio track out for decoding, and exporting a copy of a video whose chosen
// audio track is replaced by cleaned audio coded as Opus (checked by reading
// it back). Synchronous; callable from any thread. Failures are
// MatroskaFailure (every case: callers handle them all), OpusFileFailure
// from the Opus codec, file-system SystemFailure, and the cancellation
// check's own error, unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "containers/OpusContainer/Bytes.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/media/TimestampPlacement.h"

namespace bc {

// What callers see of one track.
struct MatroskaTrack {
    std::int64_t number = 0;  // the TrackNumber
    std::int64_t type = 0;    // 1 video, 2 audio
    std::string codec;        // the CodecID, e.g. "A_OPUS"
    std::int64_t channels = 1;
    double sampleRate = 8000.0;
    std::string name;
    std::string language = "eng";
    std::int64_t width = 0;  // pixels, video only
    std::int64_t height = 0;

    bool isAudio() const { return type == 2; }
    bool isVideo() const { return type == 1; }
    std::string codecName() const;
    bool operator==(const MatroskaTrack&) const = default;
};

struct MatroskaInfo {
    std::string docType = "matroska";
    double duration = 0;  // seconds, 0 when unknown
    std::vector<MatroskaTrack> tracks;  // in file order

    // Tracks of type 2, in file order.
    std::vector<MatroskaTrack> audioTracks() const;
    // The first track of type 1.
    std::optional<MatroskaTrack> videoTrack() const;
};

namespace Matroska {

// {"mkv", "mk3d", "mka", "webm", "weba"}.
const std::set<std::string>& fileExtensions();

// True when the lower-cased extension is one of fileExtensions(); the name
// only is looked at.
bool handles(const std::filesystem::path& file);

// Maps and probes the file; damaged("unreadable") when it cannot be read.
MatroskaInfo info(const std::filesystem::path& file);

// Quick layout scan (a full one when Info gives no duration).
MatroskaInfo probe(ByteView bytes);

// Display name of a CodecID: "Opus", "H.264", ..., else the ID without its
// first two characters.
std::string codecName(std::string_view codecID);

// One frame of an extracted stream: where it lies in the written file and
// when it plays on the file's timeline (the same basis as
// ExtractedAudio::leadNanoseconds); none for the later frames of a laced
// block, which follow the frame before them.
struct PlacedFrame {
    std::int64_t offset = 0;
    std::int32_t size = 0;
    std::optional<std::int64_t> nanoseconds;
};

struct ExtractedAudio {
    std::filesystem::path file;
    // True when `file` is already decoded 48 kHz float audio (Opus tracks);
    // false for a compressed or PCM stream still to be decoded.
    bool isDecoded48k = false;
    // Time of the track's first block on the file's timeline, less the part
    // of CodecDelay that the decoder does not absorb itself. The caller
    // shifts the decoded audio by round(lead x 48,000 / 10^9) frames.
    std::int64_t leadNanoseconds = 0;
    // For a stream still to be decoded: every frame in file order with its
    // time, so that the decoded audio keeps its blocks' times (a gap stays
    // a gap). Empty when a frame does not fit a PlacedFrame.
    std::vector<PlacedFrame> frames;
    // A stream of bare packets (Vorbis, which no raw format holds): its
    // codec by FFmpeg's name and its CodecPrivate; empty for a file that
    // describes its own stream.
    std::string bareCodec;
    Bytes codecPrivate;
    double sampleRate = 0;
    int channels = 0;
    // Where the other tracks' block times run, in nanoseconds on the same
    // timeline as `frames` (see media::PlacementClock::othersRun).
    std::vector<media::StampRun> othersRun;
};

// Writes audio track `trackNumber` into `folder`: Opus decoded to
// "matroska-opus-<UUID>.caf"; AAC as ADTS, PCM as WAV, MP2, MP3, AC-3, E-AC-3
// and FLAC as raw streams, Vorbis as bare packets, in "matroska-audio-<UUID>.<ext>". A partial file
// may stay in `folder` on failure (the caller owns the folder). `check` runs
// before every Cluster and inside the Opus decoding.
ExtractedAudio extractAudio(const std::filesystem::path& source, std::int64_t trackNumber,
                            const std::filesystem::path& folder, const CancellationCheck& check = neverCancelled);

// Refuses, before any work, a copy replacing track `trackNumber` of `source`
// that replaceAudio would refuse for what the source is: noAudio, damaged,
// or outputCheckFailed("seek index too large").
void requireCopyable(const std::filesystem::path& source, std::int64_t trackNumber);

// Encodes `cleanedAudio` (48 kHz float, 1 or 2 channels, the decoded
// recording's timeline) to Opus at `bitRate`
// bit/s and writes `output` (which must not exist) as a copy of `source` with
// track `trackNumber` replaced by the Opus track and every other track copied
// byte for byte, then reads the output back and checks it. The cleaned
// audio keeps the source's clock: each sample plays where the one it came
// from played, and the track starts where the source's did (see
// MatroskaCopyTiming.h). On failure the
// partial or unchecked output stays where it was written; removing it is the
// caller's business. `decoded`, when given, is shown the Opus track as the
// check decoded it (a 48 kHz float file, gone once it returns), so that
// nothing decodes the copy a second time to measure it.
using DecodedAudioSink = std::function<void(const std::filesystem::path& decoded)>;
void replaceAudio(const std::filesystem::path& source, std::int32_t trackNumber,
                  const std::filesystem::path& cleanedAudio, const std::filesystem::path& output, int bitRate,
                  const CancellationCheck& check = neverCancelled, const DecodedAudioSink& decoded = {});

}  // namespace Matroska

}  // namespace bc
