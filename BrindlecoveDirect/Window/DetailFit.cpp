#include "BrindlecoveDirect/Window/DetailFit.h"

#include <algorithm>

namespace bc::window {

namespace {

int neededFor(const DetailRows& rows, const DetailFit& fit) {
    // Header, note, picture, preview header, waveform, caption, the Listen
    // row and the scrub bar, a gap between each two.
    int items = 5;
    int height = rows.header + rows.previewHeader + fit.waveformHeight + rows.listen + rows.scrub;
    if (rows.mediaNote > 0) {
        height += rows.mediaNote;
        ++items;
    }
    if (rows.picture) {
        height += fit.pictureHeight;
        ++items;
    }
    if (fit.caption) {
        height += rows.caption;
        ++items;
    }
    return height + (items - 1) * fit.spacing + rows.notices + 2 * fit.margin;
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
