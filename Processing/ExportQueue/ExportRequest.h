#pragma once
// One export order: which recording, where the result goes, which model with
// which settings, and two numbers that only weigh the queue's estimate.
// A plain value, copied whole wherever it goes.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "Processing/Export/AudioExportFormat.h"
#include "Processing/Media/SpeechModel.h"
#include "Processing/Polish/PolishSettings.h"

namespace bc {

struct ExportRequest {
    std::filesystem::path source;  // the user's audio or video file
    std::filesystem::path destination;  // a new file; never overwritten
    std::filesystem::path weights;  // the model's folder, or the fast pack
    SpeechModel model = SpeechModel::studio;
    float amount = 1.0f;  // 0 ... 1, handed on unchanged
    PolishSettings polish;
    bool video = false;  // a copy of the video with the cleaned audio
    std::optional<std::int32_t> trackID;  // none: the media service chooses
    double duration = 0;  // seconds; weighs the estimate only
    int channels = 1;  // of the exported track; weighs the estimate only
    OpusQuality opusQuality = OpusQuality::standard;
};

}  // namespace bc
