#pragma once
// The sums that let the preview compare original and cleaned audio at equal
// loudness: energy of each and their cross term, over a whole recording or
// over one short stretch read with its samples.

#include <cstdint>
#include <filesystem>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Media/MediaTypes.h"
#include "platform/concurrency/Cancellation.h"

namespace bc {

struct PreviewEnergy {
    double original = 0;  // Σ x² over channels and frames
    double cleaned = 0;  // Σ y²
    double cross = 0;  // Σ x·y
    bool operator==(const PreviewEnergy&) const = default;
};

struct PreviewSamples {
    PlanarAudio original;
    PlanarAudio cleaned;
    PreviewEnergy energy;
};

namespace PreviewMeter {

// Both sources must have equal frames and channels (else
// AudioFailure::invalidOutput); read in blocks of 1,048,576 frames with a
// cancellation check before each. Read errors pass unchanged.
PreviewEnergy energy(AudioBlockSource& original, AudioBlockSource& cleaned, const CancellationCheck& cancelled = neverCancelled);

// The longest stretch previewSamples reads: 20 s.
inline constexpr std::int64_t kMaxStretch = 960'000;

}  // namespace PreviewMeter

// The stretch [start, end) of the prepared recording and of `snippet`, a
// 48 kHz float file rendered for exactly that stretch. invalidSettings for a
// reversed stretch, one starting before 0, longer than 20 s or ending after
// the recording; an empty stretch gives empty arrays. invalidOutput when the
// snippet's length differs from the stretch or it has fewer channels than
// the recording. The source check's failure first; file errors unchanged.
PreviewSamples previewSamples(const PreparedMedia& prepared, const std::filesystem::path& snippet, std::int64_t start,
                              std::int64_t end, const CancellationCheck& cancelled = neverCancelled);

}  // namespace bc
