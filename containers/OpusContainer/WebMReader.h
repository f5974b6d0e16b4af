#pragma once
// Reads a WebM (or Matroska) audio file held in memory: finds its first Opus
// track and collects that track's packets with the discard padding of the
// last one, or names the codec the file holds instead.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "containers/OpusContainer/BlockLacing.h"
#include "containers/OpusContainer/Bytes.h"
#include "containers/OpusContainer/LostPackets.h"
#include "containers/OpusContainer/PacketList.h"

namespace bc {

struct WebMReader {
    // One TrackEntry as read. Unsigned values are read big-endian over the
    // whole payload (the low 64 bits of a longer one).
    struct Track {
        std::uint64_t number = 0;
        std::uint64_t type = 0;  // 1 video, 2 audio
        std::string codec;
        Bytes codecPrivate;
        std::uint64_t codecDelay = 0;  // nanoseconds
    };

    struct OpusTrack {
        Bytes codecPrivate;
        std::uint64_t codecDelay = 0;
        PacketList packets;                   // the track's frames in file order
        std::vector<OpusFile::TimedBlock> blocks;  // where each block's frames start, and its time
        std::int64_t lastDiscardPadding = 0;  // nanoseconds, of the last frame
        bool hasVideo = false;
        // The Info Duration in seconds; 0 when the file states none.
        double declaredSeconds = 0;
    };

    struct Result {
        std::optional<OpusTrack> opus;
        // Without an Opus track: the CodecID of the first audio track, or
        // "no audio" (video only), or "unknown".
        std::string kind;
    };

    // The lacing rules with the WebM detail texts, failing as
    // OpusFileFailure::damaged.
    static std::vector<ByteRange> lacedFrames(ByteView bytes, std::size_t start, std::size_t end, int lacing);

    // One flat forward pass (no recursion). A file cut short is read as far
    // as it goes; inside a Cluster whose stated size lies within the file, a
    // child that cannot be read or runs past the Cluster fails as "a damaged
    // block at byte N". Throws OpusFileFailure::damaged: "not a WebM file",
    // "unknown-size element in a WebM file", "malformed WebM block", the
    // lacing details, "the WebM file ends before any audio".
    static Result read(ByteView file);
};

}  // namespace bc
