#pragma once
// How an export's polish limits its peaks for the codec that follows: the
// limiter starts `marginDB` below the ceiling (about the overshoot the
// codec makes on speech) and weighs only `bandHz`, the band the encoder is
// set to keep (0: the whole band). What the encoder drops was part of the
// peaks the limiter held; without it they come out higher. The plain road
// (WAV, the preview) limits at the ceiling in the whole band.

#include <string>

namespace bc {

struct PolishRoad {
    double marginDB = 0.0;
    double bandHz = 0.0;

    bool operator==(const PolishRoad&) const = default;
    bool plain() const { return marginDB == 0.0 && bandHz == 0.0; }
    // "<band>hz-<margin>db", e.g. "19500hz-0.50db": names the road's plan file.
    std::string key() const;
};

}  // namespace bc
