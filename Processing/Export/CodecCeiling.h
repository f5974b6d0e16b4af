#pragma once
// The polish ceiling after the codec. A lossy encoder lifts true peaks: it
// drops the band above what it keeps, which was part of the peaks the
// limiter held (noise bursts come out 1 to 2 dB higher), and its own error
// adds to them (AAC at 192 kbit/s up to about 1 dB on speech). So a
// polished lossy export is limited in the codec's band only, below the
// ceiling by the overshoot its codec is known to make on speech, then
// decoded and measured with our own meter.
// When the decoded true peak is still above the ceiling, the clean audio is
// encoded again, limited lower by the measured excess; the last try lowers
// the gain after the limiter by the excess, which the codec follows. An
// export whose every try went over is kept all the same, as the try that
// peaked lowest, and its peak is said. An AAC file is encoded again only in
// short stretches around the packets that went over (PatchCeiling.h).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Polish/PolishRoad.h"
#include "Processing/Store/ProcessingProgress.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::CodecCeiling {

// What is given away below the measured excess on every new encode (dB):
// the codec lifts the peaks a little further as the limiter goes lower
// (AAC on noise bursts 2.7 dB at -1.7 dBTP, about 0.2 dB more at -4 dBTP).
inline constexpr double kMarginDB = 0.25;
// New encodes after the first at most: the ones before the last lower the
// limiter, the last the gain after it.
inline constexpr int kMaxReencodes = 3;

enum class Codec { aac, opus };

// What the polish limiter leaves the codec that follows (PolishRoad.h):
// a margin below the ceiling and the band the encoder is set to keep.
using Allowance = PolishRoad;
Allowance allowance(Codec codec, int bitRate, int channels);

using Figures = LoudnessFigures;

// Loudness and true peak of `file` as it decodes: float CAF/WAV read
// directly, Ogg Opus and Matroska/WebM (the first audio track) through our
// own decoders, anything else (M4A, MP4, MOV) through FFmpeg's decoder of
// its first audio stream. Throws what opening or decoding throws.
Figures measure(const std::filesystem::path& file, const CancellationCheck& cancelled = neverCancelled);

// The same for a file FFmpeg decodes (M4A), with the true peak of each
// stretch of decoded samples from starts[i] to starts[i + 1] (the last to
// the end; starts ascending from 0), exact to the sample.
struct TiledFigures {
    Figures whole;
    std::vector<double> peakDB;
};
TiledFigures measureTiles(const std::filesystem::path& file, const std::vector<std::int64_t>& starts,
                          const CancellationCheck& cancelled = neverCancelled);

// How the clean audio is encoded again: `gainDB`, the true-peak limiter at
// `ceilingDB`, then `afterGainDB`; with `bandHz`, the band limited to it
// first, as the polish does for a lossy codec (the clean audio of an export
// has been already).
struct Limit {
    double ceilingDB = 0.0;
    double gainDB = 0.0;
    double afterGainDB = 0.0;
    double bandHz = 0.0;
};

// Reads the float file `clean` and hands it on in order, block by block,
// with the gains and true-peak limited (each block limited with a lead-in
// and a tail of its neighbours, so the limiter is settled at its edges).
void limited(const std::filesystem::path& clean, const Limit& limit, const std::function<void(PlanarAudio)>& sink,
             const CancellationCheck& cancelled = neverCancelled);

// The same for the clean frames from `from` to `to` only (each block with
// its lead-in and tail all the same).
void limitedRange(const std::filesystem::path& clean, const Limit& limit, std::int64_t from, std::int64_t to,
                  const std::function<void(PlanarAudio)>& sink, const CancellationCheck& cancelled = neverCancelled);

// Frames over which limitedWithin fades the limited audio in and out.
inline constexpr std::int64_t kFadeFrames = 1024;

// The clean frames `read` (from, to), with `limit` over `lowered` only
// (within them): faded in over kFadeFrames at its start and out at its end,
// except where it starts at the stream's start or ends at its end.
PlanarAudio limitedWithin(const std::filesystem::path& clean, const Limit& limit, std::pair<std::int64_t, std::int64_t> read,
                          std::pair<std::int64_t, std::int64_t> lowered, const CancellationCheck& cancelled = neverCancelled);

// The same into a new float CAF `output`.
void writeLimited(const std::filesystem::path& clean, const Limit& limit, const std::filesystem::path& output,
                  const CancellationCheck& cancelled = neverCancelled);

// The limit at `ceilingDB` with the gain before it that gives the clean
// audio `targetLUFS` (the loudness shown for it; none: its own) through
// the lower ceiling: a lower ceiling alone takes up to half a LU off
// strongly compressed speech, more off noise bursts. Measured limiting
// passes, without encoding; the clean loudness is measured once.
class LoudnessKeeper {
public:
    // With `range` (from, to), only those frames are kept loud.
    LoudnessKeeper(std::filesystem::path clean, std::optional<double> targetLUFS,
                   CancellationCheck cancelled = neverCancelled,
                   std::optional<std::pair<std::int64_t, std::int64_t>> range = std::nullopt);
    Limit at(double ceilingDB);

private:
    std::filesystem::path clean_;
    CancellationCheck cancelled_;
    std::optional<double> cleanLUFS_;
    std::optional<std::pair<std::int64_t, std::int64_t>> range_;
};

// The encodes of one export, numbered from 0 (the first, made before the
// check): `decodedPeak(n)` measures encode n as it decodes (dBTP);
// `encode(limit, n)` makes encode n (1 ...) of the clean audio through
// `limit` beside the others; `drop(n)` says encode n is no longer wanted;
// `keepLoudness(ceiling)`, when given, is the limit at that ceiling that
// keeps the clean audio's loudness (LoudnessKeeper::at).
struct Steps {
    std::function<double(int encode)> decodedPeak;
    std::function<void(const Limit& limit, int encode)> encode;
    std::function<void(int encode)> drop;
    std::function<Limit(double ceilingDB)> keepLoudness;
};

// The encode kept: the first whose decoded peak held, or, when none did,
// the one that peaked lowest. Every other encode has been dropped.
struct Outcome {
    int encode = 0;
    double peakDB = -200.0;
    bool held = true;
    std::optional<Limit> limit;  // none for the first encode
};

// The ladder of one stream (or one part of it that is encoded apart):
// after the first encode (of the clean audio limited at `firstLimitDB`,
// decoded peak `firstPeakDB`), new encodes are due while the lowest
// decoded peak is over `ceilingDB`: the limiter lowered by the excess plus
// the margin each time (nextLimit), the loudness kept, and the last new
// encode the lowest try so far with the gain after its limiter lowered by
// its excess.
class Ladder {
public:
    Ladder(double ceilingDB, double firstLimitDB, double firstPeakDB);
    // Whether another encode is due.
    bool due() const { return !best_.held && made_ < kMaxReencodes; }
    // New encodes made so far.
    int made() const { return made_; }
    // The limit of the next encode; `keepLoudness` as Steps' (may be empty).
    Limit next(const std::function<Limit(double ceilingDB)>& keepLoudness) const;
    // Encode `encode` was made with `limit` and peaked at `peakDB`: true
    // when it is now the one kept.
    bool took(int encode, const Limit& limit, double peakDB);
    const Outcome& best() const { return best_; }

private:
    double ceilingDB_;
    double firstLimitDB_;
    Outcome best_;
    Limit last_;
    double lastPeak_;
    int made_ = 0;
};

// The ladder of the whole stream: encodes again until one holds. Never
// fails for want of a holding encode: the Outcome says what was kept.
Outcome hold(double ceilingDB, double firstLimitDB, const Steps& steps, const CancellationCheck& cancelled = neverCancelled);

// The limiter ceiling for the next encode: the one used (`limitDB`) lowered
// by how far the decoded peak went over `ceilingDB`, plus the margin.
double nextLimit(double limitDB, double decodedPeakDB, double ceilingDB);

}  // namespace bc::CodecCeiling
