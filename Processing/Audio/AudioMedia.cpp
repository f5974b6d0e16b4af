/*
 * Finds out a file's basic facts, reads runs of frames from it and tests samples. The facts come
 * from the audio file reader first and from FFmpeg when that reader refuses the file or reports no
 * frames; the channel, length and rate limits are applied once, to whichever result was kept.
 * Reading goes piece by piece so that a cancellation can take effect in between. The sample tests
 * keep no state and report a bad sample by throwing.
 */
#include "Processing/Audio/AudioMedia.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Processing/Audio/AudioFailure.h"
#include "platform/media/AudioStreamDecoder.h"
#include "platform/media/MediaProbe.h"
#include "platform/media/MediaReadFailure.h"

#ifdef __SSE2__
#include <immintrin.h>
#endif

namespace bc::AudioMedia {

namespace {

// Facts of a file libsndfile doesn't read, from FFmpeg: its first audio stream.
AudioInfo mediaInfo(const std::filesystem::path& path) {
    const media::MediaProbe probe = media::probeMedia(path);
    for (const auto& stream : probe.streams) {
        if (stream.kind != media::StreamKind::audio) continue;
        // Only the first audio stream counts: if it can't be decoded the search ends, even when a
        // later one could be.
        if (!stream.decodable) break;
        // The decoder is asked for at least one channel, but the result keeps the stream's own
        // count, so info() can still refuse a count of 0.
        media::AudioStreamDecoder decoder(path, stream.index, std::max(stream.channels, 1));
        const auto declared = decoder.declaredFrames();
        // Without a declared length it is estimated from the duration: 2.5 s at 48,000 Hz gives
        // 120,000 frames.
        const auto frames = declared ? *declared : std::llround(probe.durationSeconds * stream.sampleRate);
        return AudioInfo{stream.sampleRate, stream.channels, frames};
    }
    throw media::MediaReadFailure("open " + path.string() + ": no decodable audio stream");
}

}  // namespace

AudioInfo info(const std::filesystem::path& path) {
    AudioInfo result;
    try {
        media::AudioFileReader file(path);
        result = AudioInfo{file.sampleRate(), file.channels(), file.frames()};
    } catch (const SystemFailure&) {
        // This handler has to stand before the general one, so that a file-system error reaches
        // the caller unchanged instead of starting a second attempt through FFmpeg.
        throw;
    } catch (const Failure&) {
        result = mediaInfo(path);
    }
    // A header whose length was left unset (a WAV written to a pipe states
    // a data size of 0) still holds its audio to the end of the file: FFmpeg
    // reads it there. A file that really holds nothing stays empty.
    if (result.frames <= 0) {
        try {
            result = mediaInfo(path);
        } catch (const SystemFailure&) {
            // Other failures are swallowed below: the first result then stands, and its missing
            // frames end as `empty`, unless its channel count is refused first.
            throw;
        } catch (const Failure&) {
        }
    }
    if (result.channels < 1 || result.channels > 2) throw AudioFailure(AudioFailure::Kind::unsupportedChannels);
    // Written as a negated comparison so that a NaN rate is refused too.
    if (result.frames <= 0 || !(result.sampleRate > 0)) throw AudioFailure(AudioFailure::Kind::empty);
    return result;
}

PlanarAudio read(media::AudioFileReader& file, std::int64_t start, std::int64_t count, const CancellationCheck& cancelled) {
    if (start < 0 || count < 0) throw AudioFailure(AudioFailure::Kind::invalidSettings);
    PlanarAudio result(static_cast<std::size_t>(file.channels()));
    // A count of 0 gives one empty array per channel, whatever the start, as the file's length is
    // compared only afterwards.
    if (count == 0) return result;
    // Subtracting from the length avoids start + count, which could overflow for huge arguments.
    if (start > file.frames() || count > file.frames() - start) throw AudioFailure(AudioFailure::Kind::invalidOutput);
    for (auto& channel : result) channel.reserve(static_cast<std::size_t>(count));
    constexpr std::int64_t kPiece = 16384;
    std::int64_t done = 0;
    while (done < count) {
        cancelled();
        // 40,000 frames are read as 16,384, 16,384 and 7,232.
        const std::int64_t n = std::min(count - done, kPiece);
        PlanarAudio piece;
        try {
            piece = file.read(start + done, n);
        } catch (const media::AudioFileEndedEarly&) {
            throw AudioFailure(AudioFailure::Kind::invalidOutput);
        }
        for (std::size_t c = 0; c < result.size(); ++c) result[c].insert(result[c].end(), piece[c].begin(), piece[c].end());
        done += n;
    }
    return result;
}

void requireFinite(const float* samples, std::size_t count) {
    std::size_t i = 0;
#ifdef __SSE2__
    // Sixteen samples a step; the scalar loop below finds nothing new.
    const __m128i exponent = _mm_set1_epi32(0x7f800000);
    // The results of four vectors are gathered with OR, so sixteen samples need a single branch.
    // With 20 samples this loop takes 16 and the scalar loop the last 4.
    for (; i + 16 <= count; i += 16) {
        __m128i found = _mm_setzero_si128();
        for (std::size_t k = 0; k < 16; k += 4) {
            const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i + k));
            found = _mm_or_si128(found, _mm_cmpeq_epi32(_mm_and_si128(bits, exponent), exponent));
        }
        if (_mm_movemask_epi8(found) != 0) throw AudioFailure(AudioFailure::Kind::nonfiniteInput);
    }
#endif
    for (; i < count; ++i) {
        // Exponent bits all set: NaN or infinity.
        std::uint32_t bits;
        // Copying the bits out avoids an aliasing violation, and the integer test doesn't depend
        // on the compiler's floating-point settings.
        std::memcpy(&bits, samples + i, sizeof bits);
        if ((bits & 0x7f800000u) == 0x7f800000u) throw AudioFailure(AudioFailure::Kind::nonfiniteInput);
    }
}

void requireFinite(const PlanarAudio& planar) {
    for (const auto& channel : planar) requireFinite(channel.data(), channel.size());
}

void requireAacEncodable(const PlanarAudio& planar) {
    for (const auto& channel : planar) {
        float peak = 0;
        for (const float sample : channel) peak = std::max(peak, std::fabs(sample));
        // NaN compares false and is caught too.
        if (!(peak <= kLargestSample)) throw AudioFailure(AudioFailure::Kind::nonfiniteInput);
    }
}

}  // namespace bc::AudioMedia
