#pragma once
// How a recording is split into engine windows of at most 60 s (48 kHz frames).

#include <cstdint>

#include "Processing/Media/SpeechModel.h"

namespace bc {

// Half-open frame range [start, end).
struct FrameRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const FrameRange&) const = default;
};

struct ChunkPlan {
    static constexpr std::int64_t kWindow = 2'880'000;  // 60 s
    static constexpr std::int64_t kFastStride = 1'920'000;  // 40 s
    static constexpr std::int64_t kFastCrop = 480'000;  // 10 s

    std::int64_t frames = 0;
    std::int64_t window = 0;
    std::int64_t stride = 0;
    std::int64_t crop = 0;
    std::int64_t count = 0;

    ChunkPlan() = default;
    // Total: a negative or zero length gives an empty plan.
    ChunkPlan(std::int64_t frames, SpeechModel model);

    // Input window of chunk i: [i × stride, i × stride + window).
    FrameRange inputRange(std::int64_t i) const { return {i * stride, i * stride + window}; }
    // The recording frames chunk i contributes; the ranges of all chunks tile
    // [0, frames) exactly.
    FrameRange keptRange(std::int64_t i) const;

    bool operator==(const ChunkPlan&) const = default;
};

}  // namespace bc
