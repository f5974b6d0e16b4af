#pragma once
// The writer of a complete Ogg Opus file for one encoded recording.

#include <cstdint>
#include <span>

#include "containers/OpusContainer/Bytes.h"
#include "containers/OpusContainer/OpusHead.h"
#include "containers/OpusContainer/PacketList.h"

namespace bc::OpusFile {

// Identification page, comment page (vendor "Brindlecove"), audio pages of
// at most 50 packets and 255 lacing values, and a last page (possibly empty)
// whose granule position is head.preSkip + frames. `samples` holds the 48 kHz
// duration of each packet. The serial is random and never 0.
Bytes writeOgg(const OpusHead& head, const PacketList& packets, std::span<const int> samples, std::int64_t frames);

// The same with a given serial (tests, reproducible output).
Bytes writeOgg(const OpusHead& head, const PacketList& packets, std::span<const int> samples, std::int64_t frames,
               std::uint32_t serial);

}  // namespace bc::OpusFile
