#include "BrindlecoveDirect/Window/DetailFit.h"

#include <algorithm>

namespace bc::window {

namespace {

int neededFor(const DetailRows& rows, const DetailFit& fit) {
    // Header, note, picture, preview header, then (at the preview's own
    // tighter gap) waveform and caption, the Listen row, the scrub bar.
    int gaps = 3;  // header→preview header, preview→Listen, Listen→scrub
    int height = rows.header + rows.previewHeader + rows.listen + rows.scrub + fit.waveformHeight;
    if (rows.mediaNote > 0) {
        height += rows.mediaNote;
        ++gaps;
    }
    if (rows.picture) {
        height += fit.pictureHeight;
        ++gaps;
    }
    const int inner = std::min(fit.spacing, 10);  // the preview's own stack
    height += inner;                              // header → waveform
    if (fit.caption) height += inner + rows.caption;
    height += rows.notices;
    return height + gaps * fit.spacing + 2 * fit.margin;
}

}  // namespace

DetailFit fitDetail(const DetailRows& rows, int available) {
    DetailFit fit;
    fit.pictureHeight = rows.picture ? kPictureIdeal : 0;
    auto fits = [&] {
        fit.needed = neededFor(rows, fit);
        return fit.needed <= available;
    };
    if (fits()) {
        // Room to spare goes to the picture, up to its ceiling.
        if (rows.picture) {
            fit.pictureHeight = std::min(kPictureCeiling, kPictureIdeal + (available - fit.needed));
            fit.needed = neededFor(rows, fit);
        }
        return fit;
    }
    // Each step gives up as much as it can, and only as much as is needed.
    const auto shrink = [&](int& value, int floor) {
        const int lack = neededFor(rows, fit) - available;
        value = std::max(floor, value - std::max(lack, 0));
    };
    if (rows.picture) {
        shrink(fit.pictureHeight, 120);
        if (fits()) return fit;
    }
    fit.spacing = 8;
    fit.margin = 12;
    if (fits()) return fit;
    fit.caption = false;
    if (fits()) return fit;
    shrink(fit.waveformHeight, kWaveformFloor);
    if (fits()) return fit;
    if (rows.picture) shrink(fit.pictureHeight, kPictureFloor);
    fits();
    return fit;
}

}  // namespace bc::window
