#pragma once
// The writer of a complete single-track WebM audio file (Opus) for one
// encoded recording.

#include <cstdint>
#include <span>

#include "containers/OpusContainer/Bytes.h"
#include "containers/OpusContainer/OpusHead.h"
#include "containers/OpusContainer/PacketList.h"

namespace bc::OpusFile {

// EBML header (DocType "webm"), then one Segment of known size holding Info
// (millisecond timestamps, Duration), Tracks (one A_OPUS track whose
// CodecPrivate is the 19-byte OpusHead, CodecDelay = pre-skip) and Clusters
// of at most 5 s of SimpleBlocks. When the packets run past pre-skip +
// frames, the last packet is a BlockGroup whose DiscardPadding trims the
// surplus. `samples` holds the 48 kHz duration of each packet.
Bytes writeWebM(const OpusHead& head, const PacketList& packets, std::span<const int> samples, std::int64_t frames);

}  // namespace bc::OpusFile
