#pragma once
// Audio extraction over a file's bytes (the work of Matroska::extractAudio).

#include <cstdint>
#include <filesystem>

#include "containers/Matroska/Matroska.h"
#include "containers/OpusContainer/Bytes.h"

namespace bc::Matroska {

ExtractedAudio extractAudioTrack(ByteView bytes, std::int64_t trackNumber, const std::filesystem::path& folder,
                                 const CancellationCheck& check);

}  // namespace bc::Matroska
