#pragma once
// The channel loop both reader hook-ups share: every channel's kept range
// cleaned (channel 0's answer reused when all channels are identical), its
// length checked (AudioFailure::invalidOutput), written, then the chunk done.

#include <functional>
#include <vector>

#include "Processing/Audio/ChunkPlan.h"
#include "Processing/Enhancement/ReaderEngineHookup.h"

namespace bc {

void cleanChannels(const ChunkJob& job, FrameRange kept, bool identical,
                   const std::function<std::vector<float>(int channel)>& clean);

}  // namespace bc
