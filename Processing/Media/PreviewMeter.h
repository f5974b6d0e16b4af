#pragma once
// The preview's loudness sums (MediaService::PreviewEnergy) over two whole
// sources; the short-stretch form with its samples is
// MediaService::previewSamples.

#include <cstdint>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Media/MediaService.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::PreviewMeter {

// Both sources must have equal frames and channels (else
// AudioFailure::invalidOutput); read in blocks of 1,048,576 frames with a
// cancellation check before each. Read errors pass unchanged.
MediaService::PreviewEnergy energy(AudioBlockSource& original, AudioBlockSource& cleaned,
                                   const CancellationCheck& cancelled = neverCancelled);

// The longest stretch MediaService::previewSamples reads: 20 s.
inline constexpr std::int64_t kMaxStretch = 960'000;

}  // namespace bc::PreviewMeter
