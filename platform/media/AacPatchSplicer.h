#pragma once
// Stretches of an ".m4a" that AacFileWriter or ParallelAacWriter made,
// encoded anew and spliced in place of their old packets: the file is
// written once more from its own packets and the new ones, without
// encoding the rest again.
//
// A stretch is encoded as the parallel writer encodes a segment: a fresh
// encoder that starts some frames early (its lead-in, whose packets are
// dropped) and reads one frame past the stretch's end. Each packet decodes
// from itself and the one before it alone, so the file's packets next to a
// stretch decode against the new ones as they did against the old as long
// as the new input equals the old where their windows meet: a caller that
// changes a stretch's input changes it only between ownStart + kGuard and
// ownEnd - kGuard (the stream's own start and end excepted).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "platform/concurrency/Cancellation.h"

namespace bc::media {

class AacPatchSplicer {
public:
    // Samples at a stretch's edges whose input must stay the old one: the
    // frame both encoders' windows overlap there and the frame the window
    // decision looks ahead at.
    static constexpr std::int64_t kGuard = 2048;
    // Lead-ins: a fresh encoder's rate control settles within about 5 s of
    // steady audio (far off before: 30 dB more error on tones after 1 s);
    // the longest is the parallel writer's, whose psychoacoustic model is
    // then in step with the one encoder's too.
    static constexpr std::int64_t kShortLeadIn = 256;
    static constexpr std::int64_t kLongLeadIn = 1024;

    // Packets [first, end) of the file, encoded anew after `leadIn` packets
    // (fewer where the stream starts sooner).
    struct Stretch {
        std::int64_t first = 0;
        std::int64_t end = 0;
        std::int64_t leadIn = kShortLeadIn;
    };
    // The new packets of one encode of a stretch.
    struct Packets;
    using Version = std::shared_ptr<const Packets>;

    // `encoded` is the file; `frames` its length in samples; the settings
    // those it was encoded with. Reads the file's packets.
    AacPatchSplicer(std::filesystem::path encoded, std::int64_t frames, int channels, double sampleRate, int bitRate);
    ~AacPatchSplicer();
    AacPatchSplicer(const AacPatchSplicer&) = delete;
    AacPatchSplicer& operator=(const AacPatchSplicer&) = delete;

    std::int64_t packets() const;
    std::int64_t frameSize() const { return frameSize_; }
    // The first decoded sample packet `k` makes (clipped to the stream);
    // packet k makes [outputStart(k), outputStart(k + 1)).
    std::int64_t outputStart(std::int64_t packet) const;
    // The input samples a stretch's encoder reads, [inputStart, inputEnd),
    // and the decoded samples its own packets make, clipped to the stream.
    std::int64_t inputStart(const Stretch& stretch) const;
    std::int64_t inputEnd(const Stretch& stretch) const;
    std::int64_t ownStart(const Stretch& stretch) const { return outputStart(stretch.first); }
    std::int64_t ownEnd(const Stretch& stretch) const { return outputStart(stretch.end); }

    // Encodes the stretch anew from `input` (its input range, planar).
    // Thread-safe.
    Version encode(const Stretch& stretch, const std::vector<std::vector<float>>& input,
                   const CancellationCheck& cancelled = neverCancelled) const;

    // The decoded samples from the start of the packet before the stretch
    // to the end of the one after it (clipped to the stream), as the file
    // decodes with `version` in the stretch's place (its own packets when
    // empty): the samples a decode of the whole file gives there. Returns
    // the first sample's place and the samples. Thread-safe.
    std::pair<std::int64_t, std::vector<std::vector<float>>> decodeAround(const Stretch& stretch, const Version& version) const;

    // Writes a new file `output` (created exclusively) with each stretch's
    // version in place of its packets (stretches apart from each other).
    void write(const std::filesystem::path& output, const std::vector<std::pair<Stretch, Version>>& spliced,
               const CancellationCheck& cancelled = neverCancelled) const;

private:
    struct Stored;
    std::filesystem::path encoded_;
    std::int64_t frames_;
    int channels_;
    int sampleRate_;
    int bitRate_;
    std::int64_t frameSize_ = 1024;
    std::int64_t delay_ = 1024;
    std::unique_ptr<Stored> stored_;
};

}  // namespace bc::media
