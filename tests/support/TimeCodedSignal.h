#pragma once
// A test signal whose content names its own time, and the measure that holds
// a decoded copy to it. Every quarter second is a piece of its own: two
// steady tones from a set of well-separated frequencies name it (they survive
// every lossy codec), and a sweep across the band makes its start exact to a
// few samples. So each piece of the source can be found in whatever a reader
// made of it: once, at its time, none missing, none twice, none from nowhere.

#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace bc::testing {

class TimeCodedSignal {
public:
    static constexpr double kPieceSeconds = 0.25;
    static constexpr int kRate = 48000;  // the rate decoded audio is measured at
    static constexpr std::int64_t kPieceFrames = 12000;  // a piece at kRate

    // `pieces`: how many quarter seconds; at most maxPieces().
    explicit TimeCodedSignal(int pieces);
    static int maxPieces();

    int pieces() const { return pieces_; }
    double seconds() const { return pieces_ * kPieceSeconds; }

    // The signal sampled at `rate` (mono, peak below 0.8).
    std::vector<float> samples(int rate) const;
    // The same as a 32-bit float WAV, for the tools that encode it.
    void writeWav(const std::filesystem::path& path, int rate, int channels = 1) const;

    // The two tone frequencies naming piece `k`.
    std::pair<double, double> tonesOf(int k) const;
    // Piece `k` at kRate, alone.
    std::vector<float> piece(int k) const;

private:
    int pieces_;
};

// One piece found in decoded audio: which it is, the frame (at kRate) its
// first sample is at, and how much of it is there (1: all of it, at full
// level).
struct FoundPiece {
    int piece = 0;
    std::int64_t at = 0;
    double match = 0;
};

// Every piece in `decoded` (mono at kRate), in the order found.
std::vector<FoundPiece> locate(const TimeCodedSignal& signal, std::span<const float> decoded);

// How a decoded copy holds the source.
struct PlacementReport {
    int expected = 0;  // pieces that should be there
    int found = 0;  // of those, found once at their time
    int missing = 0, twice = 0, misplaced = 0, strays = 0;
    double worstMilliseconds = 0;  // the largest distance of a found piece from its time
    std::string detail;  // the first faults, for the test's message
    bool ok() const { return found == expected && twice == 0 && misplaced == 0 && strays == 0; }
    std::string summary() const;
};

// Where a piece cut in part may or may not be found (the edge of an overlap
// a reader trims).
inline constexpr std::int64_t kEitherWay = INT64_MIN;

// `expectedAt(k)`: where piece k belongs (frame at kRate), none when it is
// not in the file at all, kEitherWay when it may be found or not. A piece
// is placed when it is within `tolerance` frames of where it belongs.
PlacementReport measurePlacement(const TimeCodedSignal& signal, std::span<const float> decoded,
                                 const std::function<std::optional<std::int64_t>(int)>& expectedAt, std::int64_t tolerance);

}  // namespace bc::testing
