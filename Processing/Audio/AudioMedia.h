#pragma once
// The thin layer between the audio convention and audio files: a file's
// basic facts, conversion to float PCM (or AAC) at a given rate, reading runs
// of frames, and the finite-sample test.

#include <cstdint>
#include <filesystem>

#include "Processing/Audio/AudioBlockSource.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/media/AudioFile.h"

namespace bc {

struct AudioInfo {
    double sampleRate = 0;
    int channels = 0;
    std::int64_t frames = 0;
    double duration() const { return sampleRate > 0 ? static_cast<double>(frames) / sampleRate : 0.0; }
};

namespace AudioMedia {

// The bit rate of AAC output.
inline constexpr int kAacBitRate = 192000;

// Channel count checked first (AudioFailure::unsupportedChannels), then a
// positive length and rate (AudioFailure::empty). Float CAF/WAV and other
// files libsndfile reads give exact lengths; other media are inspected
// through FFmpeg and give their declared length.
AudioInfo info(const std::filesystem::path& path);

// Converts `input` to a new file at `output` (never replacing anything):
// 32-bit float PCM at `sampleRate` (CAF or WAV by the output's extension),
// or with `aac` AAC at 192 kbit/s in an MPEG-4 file. Failures: those of
// info(), AudioFailure::invalidSettings for a bad rate, an existing output or
// output == input, nonfiniteInput for any NaN or infinity, a decoder's own
// failure midway and file-system errors unchanged, cancellation. A partial
// output stays for the caller to remove. `observer` sees the frames of a
// PCM output as they are written.
void convert(const std::filesystem::path& input, const std::filesystem::path& output, bool aac, double sampleRate,
             const CancellationCheck& cancelled = neverCancelled, const media::AudioFileWriter::Observer& observer = {});

// `count` frames from `start`, read in pieces of 16,384 frames with a
// cancellation check per piece; a file that ends early is invalidOutput.
PlanarAudio read(media::AudioFileReader& file, std::int64_t start, std::int64_t count,
                 const CancellationCheck& cancelled = neverCancelled);

// The largest magnitude a sample may have: over a million times full scale
// no recording holds sound (a float file of 3e29 is damage, not a loud
// voice), and encoders silence or refuse such samples. Beyond it a sample is
// as invalid as a NaN, in every format.
inline constexpr float kLargestSample = 1e6f;

// AudioFailure::nonfiniteInput at the first NaN or infinity.
void requireFinite(const PlanarAudio& planar);
// AudioFailure::nonfiniteInput at the first sample beyond kLargestSample
// (or NaN), which AAC's encoder refuses.
void requireAacEncodable(const PlanarAudio& planar);
void requireFinite(const float* samples, std::size_t count);

}  // namespace AudioMedia

}  // namespace bc
