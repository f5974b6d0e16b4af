#pragma once
// What the media service needs of the Ogg/WebM Opus and Matroska readers,
// as replaceable functions: the real readers in the program, fakes in tests.
// An unset function means the reader is absent (it handles no file).

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "platform/media/AudioStreamDecoder.h"
#include "platform/media/TimestampPlacement.h"

namespace bc {

struct ContainerTrack {
    std::int64_t number = 0;  // TrackNumber
    int type = 0;  // 1 video, 2 audio
    std::string codec;  // CodecID, e.g. "A_OPUS"
    int channels = 0;
    double sampleRate = 0;
    std::string name;
    std::string language = "eng";
    int width = 0, height = 0;
};

struct ContainerInfo {
    std::string docType = "matroska";
    double duration = 0;  // seconds, 0 when unknown
    std::vector<ContainerTrack> tracks;  // file order
};

struct ExtractedTrackAudio {
    std::filesystem::path file;
    bool isDecoded48k = false;  // a 48 kHz float file already (decoded Opus)
    std::int64_t leadNanoseconds = 0;  // where the track's audio starts
    // A stream still to be decoded: its frames in `file` with their times
    // on the file's timeline, from the lead on (empty: only the lead is known).
    std::vector<media::PlacedPacket> packets;
    // For a stream of bare packets, its codec (see media::StreamCodec).
    std::optional<media::StreamCodec> codec;
    // Where the file's other tracks' stamps run, in nanoseconds on the
    // packets' timeline (see media::PlacementClock::othersRun).
    std::vector<media::StampRun> othersRun;
};

struct OpusStreamInfo {
    bool webm = false;
    int channels = 0;
    std::int64_t frames = 0;  // at 48 kHz after pre-skip and end trimming
    bool hasVideo = false;
};

// A failure of the container code, as the media service passes it on.
struct ContainerFailureInfo {
    std::string sentence;
    bool notOpus = false;  // an Ogg or WebM file whose audio is another codec
};

struct ContainerServices {
    std::function<bool(const std::filesystem::path&)> matroskaHandles;
    std::function<ContainerInfo(const std::filesystem::path&)> matroskaInfo;
    std::function<std::string(const std::string& codecID)> matroskaCodecName;
    std::function<ExtractedTrackAudio(const std::filesystem::path&, std::int64_t track, const std::filesystem::path& folder,
                                      const CancellationCheck&)>
        matroskaExtractAudio;

    std::function<bool(const std::filesystem::path&)> opusHandles;
    std::function<OpusStreamInfo(const std::filesystem::path&)> opusInfo;
    std::function<OpusStreamInfo(const std::filesystem::path&, const std::filesystem::path& output, const CancellationCheck&)>
        opusDecode;

    // The container failure inside `error`, or none for any other error.
    std::function<std::optional<ContainerFailureInfo>(std::exception_ptr error)> classify;
};

// The readers this build has (see ContainerServices.cpp).
ContainerServices realContainerServices();

}  // namespace bc
