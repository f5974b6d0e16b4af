#pragma once
// The fast model's cleanup amount mixed with voice polish. Below 100 % the
// export is amount × polished + (1 − amount) × original, whose loudness and
// peak are not the polished audio's. The planner keeps enough of both (the
// K-weighted 100 ms segment energies of each and of their product, and the
// oversampled value pairs that bound every mix's true peak) to know, for any
// amount, the exact loudness and true peak of the mix; the export then
// brings the mix to the loudness target with one gain, held where the peak
// would pass the ceiling, and the window shows the figures of that file.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "Processing/Audio/AudioBlockSource.h"
#include "Processing/Loudness/KWeighting.h"
#include "Processing/Polish/PolishPlan.h"

namespace bc {

// Measures a polished recording and its original side by side, in order.
class PolishMixMeter {
public:
    explicit PolishMixMeter(int channels);
    // The same frames of both (at least `channels` arrays each, one length).
    void feed(const PlanarAudio& polished, const PlanarAudio& original);
    // Everything fed; the meter is spent.
    PolishMix finish();

private:
    struct Channel {
        KWeighting polishedFilter, originalFilter;
        std::vector<float> polished, original;  // 8 samples of history, then the ones not yet interpolated
    };
    void weigh(const PlanarAudio& polished, const PlanarAudio& original, std::size_t n);
    void peaks(Channel& channel, bool last);
    void addPoint(float original, float polished);

    int channels_;
    std::vector<Channel> state_;
    double polishedSum_ = 0, originalSum_ = 0, crossSum_ = 0;
    int segmentFrames_ = 0;
    PolishMix mix_;
    std::pair<float, float> champion_{0.0f, 0.0f};
};

// Integrated loudness (LUFS) and true peak (dBTP, -200 for silence) of
// amount × polished + (1 − amount) × original.
double mixLoudness(const PolishMix& mix, float amount);
double mixPeakDB(const PolishMix& mix, float amount);

// The gain (dB) the export gives the mix at `amount`: 0 at 1 and without the
// mix figures; otherwise what brings it to the target (the original's own
// loudness for keepLevel), within -24 ... +20 dB, lowered so that its true
// peak stays at or below the ceiling.
double mixGainDB(const PolishReport& report, float amount);

// The report as it holds for the export at `amount` (the model's effective
// amount): loudness, range and peak of the mix with its gain, and the
// "Loudness limited" note when the gain falls short of the target. At 1, or
// without the mix figures, the report itself.
PolishReport reportAtAmount(const PolishReport& report, float amount);

// The gain (dB) that brings the mix at `amount` to `loudnessLUFS` (none:
// 0) within -24 ... +20 dB, lowered so that its true peak stays at or below
// the ceiling. An export whose polish limits lower for its codec brings its
// own mix to the loudness shown for the plain one (reportAtAmount).
double mixGainToDB(const PolishMix& mix, float amount, std::optional<double> loudnessLUFS);

}  // namespace bc
