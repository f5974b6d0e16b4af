#pragma once
// The polish ceiling after the codec. A lossy encoder lets sharp onsets
// overshoot (AAC by up to a few dB), so a polished lossy export is decoded
// and measured with our own meter; when its true peak is above the ceiling
// the clean audio is limited again, to a ceiling lowered by the measured
// excess plus a margin, and encoded anew. Limiting only the peaks keeps
// the loudness the window promised, which lowering the gain would not.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "Processing/Audio/AudioBlockSource.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::CodecCeiling {

// What is given away below the measured excess on every new encode (dB).
inline constexpr double kMarginDB = 0.1;
// New encodes after the first at most; each one goes lower. The first ones
// keep the loudness through the lower ceiling; the last lowers the gain.
inline constexpr int kMaxReencodes = 4;
inline constexpr int kLoudnessKeptEncodes = 2;

struct Figures {
    double integratedLUFS = -200.0;
    double truePeakDB = -200.0;  // -200 for silence
};

// Loudness and true peak of `file` as it decodes: float CAF/WAV read
// directly, Ogg Opus and Matroska/WebM (the first audio track) through our
// own decoders, anything else (M4A, MP4, MOV) through FFmpeg's decoder of
// its first audio stream. Throws what opening or decoding throws.
Figures measure(const std::filesystem::path& file, const CancellationCheck& cancelled = neverCancelled);

// The limiter ceiling for the next encode: the one used (`limitDB`) lowered
// by how far the decoded peak went over `ceilingDB`, plus the margin.
double nextLimit(double limitDB, double decodedPeakDB, double ceilingDB);

// How the clean audio is encoded again: a gain, then the true-peak limiter.
struct Limit {
    double ceilingDB = 0.0;
    double gainDB = 0.0;
};

// Reads the float file `clean` and hands it on in order, block by block,
// with the gain and true-peak limited (each block limited with a lead-in
// and a tail of its neighbours, so the limiter is settled at its edges).
void limited(const std::filesystem::path& clean, const Limit& limit, const std::function<void(PlanarAudio)>& sink,
             const CancellationCheck& cancelled = neverCancelled);

// The same into a new float CAF `output`.
void writeLimited(const std::filesystem::path& clean, const Limit& limit, const std::filesystem::path& output,
                  const CancellationCheck& cancelled = neverCancelled);

// The limit at `ceilingDB` with the gain that keeps the clean audio's
// integrated loudness (`cleanLUFS`) through the lower ceiling: a lower
// ceiling alone takes up to half a LU off strongly compressed speech. Two
// measured trials (limiting passes without encoding).
Limit loudnessKept(const std::filesystem::path& clean, double ceilingDB, double cleanLUFS,
                   const CancellationCheck& cancelled = neverCancelled);

// After the first encode (of the clean audio as it is), encodes again until
// the decoded peak holds: `decodedPeak()` measures the output as it stands,
// `encode(limit, n)` replaces it by new encode n (1 ...) of the clean audio
// through `limit`: at a ceiling lowered by nextLimit each time, with the
// loudness kept (loudnessKept) for the first kLoudnessKeptEncodes, without
// make-up gain after, and the last with the gain lowered by the excess.
// Returns the limit of the encode that held, nullopt when the first did.
// AudioFailure invalidOutput when kMaxReencodes new encodes did not hold.
struct Steps {
    std::function<double()> decodedPeak;
    std::function<void(const Limit& limit, int encode)> encode;
};
std::optional<Limit> hold(const std::filesystem::path& clean, double ceilingDB, const Steps& steps,
                          const CancellationCheck& cancelled = neverCancelled);

}  // namespace bc::CodecCeiling
