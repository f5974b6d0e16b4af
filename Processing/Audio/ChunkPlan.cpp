/*
 * Works out window, stride, crop and count for a recording, then the frames each chunk
 * contributes. Long recordings for the fast model get overlapping windows whose edges are cropped;
 * all others are laid end to end.
 */
#include "Processing/Audio/ChunkPlan.h"

#include <algorithm>

namespace bc {

ChunkPlan::ChunkPlan(std::int64_t requested, SpeechModel model) {
    const std::int64_t f = std::max<std::int64_t>(0, requested);
    frames = f;
    if (model == SpeechModel::fast) {
        // 5,000,000 frames give 4,519,999 / 1,920,000 + 1 = 3 chunks, which keep [0, 2,400,000),
        // [2,400,000, 4,320,000) and [4,320,000, 5,000,000).
        if (f > kWindow) {
            window = kWindow;
            stride = kFastStride;
            crop = kFastCrop;
            // Equals ceil((frames - crop) / stride).
            count = (f - kFastCrop - 1) / kFastStride + 1;
        } else {
            window = stride = f;
            count = f > 0 ? 1 : 0;
        }
        return;
    }
    window = stride = std::min(f, kWindow);
    count = (f + kWindow - 1) / kWindow;
}

FrameRange ChunkPlan::keptRange(std::int64_t i) const {
    const std::int64_t s = i * stride;
    // The first chunk keeps its opening frames, as no earlier window covers them.
    const std::int64_t start = i > 0 ? s + crop : s;
    const std::int64_t end = std::min(frames, s + window - crop);
    return {start, end};
}

}  // namespace bc
