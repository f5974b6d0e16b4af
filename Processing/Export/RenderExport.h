#pragma once
// What MediaExport::render renders (defined in RenderExport.cpp): one
// recording into a finished audio file, chunks cleaned into the store (only
// those still missing), mixed with the original for the fast model,
// optionally voice polished, encoded by the destination's extension, checked
// and moved into place without ever replacing anything.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "Processing/Audio/ChunkPlan.h"
#include "Processing/Export/CodecCeiling.h"
#include "Processing/Export/AudioExportFormat.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Polish/PolishSettings.h"
#include "Processing/Store/ProcessingProgress.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

struct RenderRequest {
    std::filesystem::path source;  // the audio to render
    std::filesystem::path destination;  // must not exist; its extension picks the format
    std::filesystem::path weights;  // the model's files
    SpeechModel model = SpeechModel::fast;
    float amount = 1.0f;  // 0...1, used by the fast model only
    std::optional<FrameRange> range;  // of the 48 kHz audio; none = all
    bool sourceIsPrepared = false;  // `source` is a recording's prepared 48 kHz file
    std::optional<std::string> cacheKey;  // the recording's cache key
    std::optional<PolishSettings> polish;
    OpusQuality opusQuality = OpusQuality::standard;
    // A polished WAV that a later step encodes lossily (a Matroska copy's
    // Opus track) is limited as that codec needs (CodecCeiling::allowance).
    CodecCeiling::Allowance laterCodec;
    ProcessingProgressCallback progress;
};

}  // namespace bc
