/*
 * Synthesises a signal of quarter-second pieces and finds those pieces again in decoded audio. A
 * piece number picks two tones through pairOf, valueAt adds a sweep and fades, and both the full
 * signal and the single-piece references come from it. Going back, locate slides a ToneBank window
 * over the audio, groups windows that name one piece into runs, then correlates the reference
 * around a run to fix its start to one frame. measurePlacement compares those starts with the
 * caller's expected positions and counts the faults. Synthesis takes its rate as an argument,
 * while the search works at kRate.
 */
#include "support/TimeCodedSignal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <numbers>
#include <stdexcept>

namespace bc::testing {

namespace {

constexpr int kTones = 24;
constexpr double kFirstTone = 300, kToneStep = 110;  // 300 Hz to 2.83 kHz, a bin and more apart in a 20 ms window
constexpr double kToneLevel = 0.25;
constexpr double kSweepFrom = 3200, kSweepTo = 7000, kSweepLevel = 0.2;
constexpr double kFadeSeconds = 0.003;
constexpr int kPairs = kTones * (kTones - 1) / 2;
constexpr int kPairStride = 97;  // coprime with kPairs: neighbours share rarely a tone

constexpr std::int64_t kWindow = 960;  // 20 ms
constexpr std::int64_t kHop = 480;
constexpr double kLeastMatch = 0.4;  // less of a piece than this is not found

double toneFrequency(int i) { return kFirstTone + kToneStep * i; }

// Steps through the 276 pairs by 97 modulo 276, then turns the index into a pair: tone a leads 23
// - a pairs, so whole rows are subtracted until the index fits. Piece 0 gives {0, 1}; piece 1 has
// index 97, loses 23, 22, 21 and 20, and the remaining 11 gives {4, 16}. The lower tone comes
// first, which the map lookup relies on.
std::pair<int, int> pairOf(int k) {
    int index = static_cast<int>((static_cast<long>(k) * kPairStride) % kPairs);
    for (int a = 0; a < kTones; ++a) {
        const int count = kTones - 1 - a;
        if (index < count) return {a, a + 1 + index};
        index -= count;
    }
    return {0, 1};
}

// The inverse of pairOf, built once on first use. No entry overwrites another: 97 shares no factor
// with 276, so 276 pieces have 276 different pairs.
const std::map<std::pair<int, int>, int>& pieceOfPair() {
    static const std::map<std::pair<int, int>, int> map = [] {
        std::map<std::pair<int, int>, int> m;
        for (int k = 0; k < kPairs; ++k) m[pairOf(k)] = k;
        return m;
    }();
    return map;
}

// The signal at time `t` seconds into piece `k`.
double valueAt(int k, double t) {
    const auto [a, b] = pairOf(k);
    const double twoPi = 2 * std::numbers::pi;
    // The sweep rises 3800 Hz in 0.25 s, so 15200 Hz per second. Its phase is the integral of the
    // frequency, hence the 0.5 before t * t; without it the sweep would end at 10800 Hz.
    const double sweepRate = (kSweepTo - kSweepFrom) / TimeCodedSignal::kPieceSeconds;
    double v = kToneLevel * (std::sin(twoPi * toneFrequency(a) * t) + std::sin(twoPi * toneFrequency(b) * t)) +
               kSweepLevel * std::sin(twoPi * (kSweepFrom * t + 0.5 * sweepRate * t * t));
    // Raised-cosine fade at both ends, so neighbouring pieces meet at zero instead of clicking.
    // The clamp to 0 covers a `t` that rounding put just outside the piece.
    const double edge = std::min(t, TimeCodedSignal::kPieceSeconds - t);
    if (edge < kFadeSeconds) v *= 0.5 - 0.5 * std::cos(std::numbers::pi * std::max(0.0, edge) / kFadeSeconds);
    return v;
}

// The two tones of each 20 ms window, Hann-windowed, as levels.
struct ToneBank {
    std::vector<float> window;
    std::array<std::vector<float>, kTones> cosines, sines;
    // Sum of the window, about 480 for its 960 points; name divides by it to get amplitudes.
    double gain = 0;
    ToneBank() {
        window.resize(kWindow);
        for (std::int64_t n = 0; n < kWindow; ++n) {
            window[static_cast<std::size_t>(n)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) / kWindow));
            gain += window[static_cast<std::size_t>(n)];
        }
        for (int i = 0; i < kTones; ++i) {
            cosines[static_cast<std::size_t>(i)].resize(kWindow);
            sines[static_cast<std::size_t>(i)].resize(kWindow);
            for (std::int64_t n = 0; n < kWindow; ++n) {
                const double phase = 2 * std::numbers::pi * toneFrequency(i) * static_cast<double>(n) / TimeCodedSignal::kRate;
                cosines[static_cast<std::size_t>(i)][static_cast<std::size_t>(n)] = static_cast<float>(std::cos(phase) * window[static_cast<std::size_t>(n)]);
                sines[static_cast<std::size_t>(i)][static_cast<std::size_t>(n)] = static_cast<float>(std::sin(phase) * window[static_cast<std::size_t>(n)]);
            }
        }
    }
    // The piece the window at `x` names, or -1.
    int name(const float* x) const {
        std::array<double, kTones> level{};
        for (int i = 0; i < kTones; ++i) {
            double re = 0, im = 0;
            const float* c = cosines[static_cast<std::size_t>(i)].data();
            const float* s = sines[static_cast<std::size_t>(i)].data();
            for (std::int64_t n = 0; n < kWindow; ++n) re += c[n] * x[n], im += s[n] * x[n];
            // A sine of amplitude A correlates to about A * gain / 2, so this scales it back to A.
            // Using both cosine and sine makes the level independent of the tone's phase.
            level[static_cast<std::size_t>(i)] = 2 * std::hypot(re, im) / gain;
        }
        std::array<int, kTones> order{};
        for (int i = 0; i < kTones; ++i) order[static_cast<std::size_t>(i)] = i;
        std::partial_sort(order.begin(), order.begin() + 3, order.end(),
                          [&](int a, int b) { return level[static_cast<std::size_t>(a)] > level[static_cast<std::size_t>(b)]; });
        const double first = level[static_cast<std::size_t>(order[0])], second = level[static_cast<std::size_t>(order[1])],
                     third = level[static_cast<std::size_t>(order[2])];
        // A name needs two tones that are loud enough (0.075), not too unequal, and clear of the
        // third. Levels 0.25, 0.2 and 0.05 pass, as 0.05 is below 0.35 * 0.2 = 0.07; with a third
        // of 0.1 the window stays unnamed.
        if (second < 0.3 * kToneLevel || second < 0.4 * first || third > 0.35 * second) return -1;
        const auto found = pieceOfPair().find({std::min(order[0], order[1]), std::max(order[0], order[1])});
        return found == pieceOfPair().end() ? -1 : found->second;
    }
};

// How much of piece `reference` is at `at` in `x`, on every `stride`-th sample.
double matchAt(std::span<const float> x, const std::vector<float>& reference, double energy, std::int64_t at, int stride) {
    double sum = 0;
    const auto n = static_cast<std::int64_t>(reference.size());
    // Only the overlap of piece and audio is summed, so `at` may be negative, and no overlap gives
    // 0. With at = -5 and stride 4, `from` is 5 and the loop starts at 8, the next multiple of the
    // stride.
    const std::int64_t from = std::max<std::int64_t>(0, -at), to = std::min<std::int64_t>(n, static_cast<std::int64_t>(x.size()) - at);
    for (std::int64_t i = from - from % stride + (from % stride ? stride : 0); i < to; i += stride)
        sum += static_cast<double>(x[static_cast<std::size_t>(at + i)]) * reference[static_cast<std::size_t>(i)];
    // `energy` is that of the whole reference, so a piece with half its energy present scores
    // about 0.5. The stride makes up for the skipped samples.
    return sum * stride / energy;
}

}  // namespace

TimeCodedSignal::TimeCodedSignal(int pieces) : pieces_(pieces) {
    // Past 276 pieces, 69 s, pairOf would repeat and a pair would no longer name one piece.
    if (pieces < 1 || pieces > maxPieces()) throw std::invalid_argument("time-coded signal: too many pieces");
}

int TimeCodedSignal::maxPieces() { return kPairs; }

std::pair<double, double> TimeCodedSignal::tonesOf(int k) const {
    const auto [a, b] = pairOf(k);
    return {toneFrequency(a), toneFrequency(b)};
}

std::vector<float> TimeCodedSignal::samples(int rate) const {
    const auto total = static_cast<std::int64_t>(std::llround(seconds() * rate));
    std::vector<float> out(static_cast<std::size_t>(total));
    for (std::int64_t n = 0; n < total; ++n) {
        const double t = static_cast<double>(n) / rate;
        // The cap keeps a last sample in the last piece even if its division rounds up to pieces_.
        const int k = std::min(pieces_ - 1, static_cast<int>(t / kPieceSeconds));
        out[static_cast<std::size_t>(n)] = static_cast<float>(valueAt(k, t - k * kPieceSeconds));
    }
    return out;
}

std::vector<float> TimeCodedSignal::piece(int k) const {
    std::vector<float> out(static_cast<std::size_t>(kPieceFrames));
    for (std::int64_t n = 0; n < kPieceFrames; ++n)
        out[static_cast<std::size_t>(n)] = static_cast<float>(valueAt(k, static_cast<double>(n) / kRate));
    return out;
}

void TimeCodedSignal::writeWav(const std::filesystem::path& path, int rate, int channels) const {
    const std::vector<float> mono = samples(rate);
    // Puts out the low `bytes` bytes, lowest first, as WAV wants whatever the host's byte order.
    const auto put = [](std::ofstream& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.put(static_cast<char>(value >> (8 * i) & 0xff));
    };
    const auto dataBytes = static_cast<std::uint32_t>(mono.size() * static_cast<std::size_t>(channels) * 4);
    std::ofstream out(path, std::ios::binary);
    out.write("RIFF", 4);
    // The size leaves out the RIFF tag and this field, 8 of the 44 header bytes. One mono piece at
    // 48000 Hz has 48000 data bytes, so 48036 here.
    put(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    put(out, 16, 4);
    put(out, 3, 2);  // IEEE float
    put(out, static_cast<std::uint32_t>(channels), 2);
    put(out, static_cast<std::uint32_t>(rate), 4);
    put(out, static_cast<std::uint32_t>(rate * channels * 4), 4);
    put(out, static_cast<std::uint32_t>(channels * 4), 2);
    put(out, 32, 2);
    out.write("data", 4);
    put(out, dataBytes, 4);
    for (const float v : mono)
        for (int c = 0; c < channels; ++c) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &v, 4);
            put(out, bits, 4);
        }
}

std::vector<FoundPiece> locate(const TimeCodedSignal& signal, std::span<const float> decoded) {
    static const ToneBank bank;
    const auto length = static_cast<std::int64_t>(decoded.size());
    // Runs of windows naming one piece.
    struct Run {
        int piece;
        std::int64_t from, to;  // frames the run's windows cover
    };
    std::vector<Run> runs;
    int current = -1;
    int windows = 0;
    // Windows overlap by half. Audio shorter than one window gives no runs and so an empty result.
    for (std::int64_t at = 0; at + kWindow <= length; at += kHop) {
        const int named = bank.name(decoded.data() + at);
        if (named == current && named >= 0) {
            runs.back().to = at + kWindow;
            ++windows;
            continue;
        }
        // A run needs three windows, 1920 frames in all, or it is dropped as a chance name. The
        // last entry is the current run, since one is pushed whenever `current` becomes a piece.
        if (current >= 0 && windows < 3) runs.pop_back();
        // The bank knows all 276 pairs and may name a piece this signal does not have. Counting
        // that as no name also keeps indexing by piece in measurePlacement within range.
        current = named < signal.pieces() ? named : -1;
        windows = 1;
        if (current >= 0) runs.push_back({current, at, at + kWindow});
    }
    // The last run has no later change of name to test it.
    if (current >= 0 && windows < 3) runs.pop_back();

    std::vector<FoundPiece> found;
    std::map<int, std::pair<std::vector<float>, double>> references;
    for (const Run& run : runs) {
        // A new entry starts with an empty vector and energy 0, so emptiness marks the first use
        // of a piece.
        auto& [reference, energy] = references[run.piece];
        if (reference.empty()) {
            reference = signal.piece(run.piece);
            for (const float v : reference) energy += static_cast<double>(v) * v;
        }
        // The piece starts where the run lies inside it, give or take half a window.
        const std::int64_t earliest = run.to - TimeCodedSignal::kPieceFrames - kWindow / 2;
        // For a run over frames 24000 to 36000 the search goes from 23520 to 24480. A shorter run
        // says less about the start and widens the range.
        const std::int64_t latest = run.from + kWindow / 2;
        FoundPiece best{run.piece, earliest, -1e300};
        for (std::int64_t at = earliest; at <= latest; at += 2)
            if (const double m = matchAt(decoded, reference, energy, at, 4); m > best.match) best.match = m, best.at = at;
        const std::int64_t coarse = best.at;
        // The coarse score used a quarter of the samples, so it is cleared and the seven starts
        // around it compete on full sums only.
        best.match = -1e300;
        for (std::int64_t at = coarse - 3; at <= coarse + 3; ++at)
            if (const double m = matchAt(decoded, reference, energy, at, 1); m > best.match) best.match = m, best.at = at;
        // A low bar of 0.1 for now; kLeastMatch itself is applied once runs are merged.
        if (best.match < kLeastMatch / 4) continue;
        // Two runs of one piece a lost packet or a cut apart are one piece.
        if (!found.empty() && found.back().piece == best.piece && std::llabs(found.back().at - best.at) < TimeCodedSignal::kPieceFrames / 2) {
            if (best.match > found.back().match) found.back() = best;
            continue;
        }
        found.push_back(best);
    }
    std::erase_if(found, [](const FoundPiece& f) { return f.match < kLeastMatch; });
    return found;
}

std::string PlacementReport::summary() const {
    char text[200];
    std::snprintf(text, sizeof text, "%d/%d pieces in place, %d missing, %d twice, %d misplaced, %d strays, worst %.2f ms", found, expected,
                  missing, twice, misplaced, strays, worstMilliseconds);
    return text + (detail.empty() ? std::string() : ":" + detail);
}

// Asks expectedAt more than once about a piece, so it must give the same answer each time.
PlacementReport measurePlacement(const TimeCodedSignal& signal, std::span<const float> decoded,
                                 const std::function<std::optional<std::int64_t>(int)>& expectedAt, std::int64_t tolerance) {
    PlacementReport report;
    const std::vector<FoundPiece> found = locate(signal, decoded);
    std::vector<int> seen(static_cast<std::size_t>(signal.pieces()), 0);
    std::vector<int> placed(static_cast<std::size_t>(signal.pieces()), 0);
    const auto note = [&](const std::string& what) {
        // The limit is checked before appending, so the text can pass 300 characters by one entry.
        if (report.detail.size() < 300) report.detail += " " + what;
    };
    const auto seconds = [](std::int64_t frames) { return static_cast<double>(frames) / TimeCodedSignal::kRate; };
    for (const FoundPiece& f : found) {
        // Counted before the position is judged, so stray, misplaced and either-way finds count
        // towards `twice` too.
        ++seen[static_cast<std::size_t>(f.piece)];
        const auto expected = expectedAt(f.piece);
        if (expected == kEitherWay) continue;
        char text[96];
        if (!expected) {
            ++report.strays;
            std::snprintf(text, sizeof text, "piece %d stray at %.3f s", f.piece, seconds(f.at));
            note(text);
            continue;
        }
        const std::int64_t off = f.at - *expected;
        // A distance equal to the tolerance still passes. Beyond it, 480 frames late is noted as
        // +10.0 ms.
        if (std::llabs(off) > tolerance) {
            ++report.misplaced;
            std::snprintf(text, sizeof text, "piece %d (%.2f s) at %+.1f ms", f.piece, seconds(*expected), 1000 * seconds(off));
            note(text);
            continue;
        }
        report.worstMilliseconds = std::max(report.worstMilliseconds, 1000 * std::fabs(seconds(off)));
        ++placed[static_cast<std::size_t>(f.piece)];
    }
    for (int k = 0; k < signal.pieces(); ++k) {
        const auto ks = static_cast<std::size_t>(k);
        if (seen[ks] > 1) ++report.twice;
        if (!expectedAt(k) || expectedAt(k) == kEitherWay) continue;
        ++report.expected;
        // A piece found in place and again elsewhere does not count as found. One seen only at a
        // wrong time is misplaced, not missing.
        if (placed[ks] >= 1 && seen[ks] == 1) ++report.found;
        if (seen[ks] == 0) {
            ++report.missing;
            char text[48];
            std::snprintf(text, sizeof text, "piece %d missing", k);
            note(text);
        }
    }
    return report;
}

}  // namespace bc::testing
