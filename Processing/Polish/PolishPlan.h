#pragma once
// The voice-polish recipe for one cleaned recording and its measured
// outcome. Field names are also the keys of the cached JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Processing/Polish/PolishSettings.h"

namespace bc {

namespace PolishDSP {

struct DeEssSettings {
    double frequency = 7000.0;     // Hz, centre of the sibilance band
    double thresholdDB = -14.0;    // band-to-full level above which reduction starts
    double maxReductionDB = 0.0;   // 0 switches the de-esser off
    bool operator==(const DeEssSettings&) const = default;
};

struct CompressorSettings {
    double thresholdDB = 0.0;  // dBFS, mean-square level
    double ratio = 1.0;        // 1 or less switches the compressor off
    double kneeDB = 8.0;       // full knee width
    double mix = 0.0;          // 0 dry ... 1 fully compressed
    bool operator==(const CompressorSettings&) const = default;
};

}  // namespace PolishDSP

// What the cleanup amount's mix needs of a polished recording and its
// original (PolishMix.h); kept in the report under "mix".
struct PolishMix {
    double originalLUFS = -200.0;  // integrated loudness of the original
    std::vector<double> polishedEnergy;  // K-weighted 100 ms segment energies
    std::vector<double> originalEnergy;
    std::vector<double> crossEnergy;  // of the product of the two
    // Oversampled (original, polished) value pairs, none below another in
    // both: every mix's true peak is the largest blend of one of them.
    std::vector<std::pair<float, float>> peakPoints;

    bool operator==(const PolishMix&) const = default;
};

struct PolishReport {
    double inputLUFS = -200.0;
    double outputLUFS = -200.0;
    std::optional<double> targetLUFS;
    double inputLoudnessRange = 0.0;
    double outputLoudnessRange = 0.0;
    double truePeakDB = -200.0;  // -200 when silent
    double speechRatio = 0.0;
    double originalEnergy = 0.0;  // sum of o^2; 0 without the original
    double polishedEnergy = 0.0;  // sum of p^2
    double crossEnergy = 0.0;     // sum of o * p
    std::vector<std::string> notes;
    // Made with the original recording: the figures of the amount's mix.
    std::optional<PolishMix> mix;

    bool operator==(const PolishReport&) const = default;

    // "-16.0 LUFS · peak -1.2 dBTP", never localised.
    std::string summary() const;
};

struct PolishPlan {
    // Version 2 files always carry their digest; version 1 files are read
    // as they were written, with or without one.
    static constexpr int kFormatVersion = 2;
    static constexpr int kUndigestedVersion = 1;
    static constexpr int kEqTapCount = 1023;
    static constexpr int kGainFrame = 480;

    int version = kFormatVersion;
    PolishSettings settings;
    std::int64_t frames = 0;
    int channels = 0;
    std::vector<float> eqTaps;   // linear phase, centre tap 511
    std::vector<float> gainDB;   // one per 10 ms frame, frame k centred on 480k + 240
    PolishDSP::DeEssSettings deEss;
    PolishDSP::CompressorSettings compressor;
    double normalizationDB = 0.0;
    double ceilingDB = PolishSettings::defaultCeilingDB;
    PolishReport report;

    bool operator==(const PolishPlan&) const = default;
};

}  // namespace bc
