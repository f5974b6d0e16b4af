#pragma once
// How the recording's rows share the column's height: the picture, the
// waveform and the transport stay in view at every size the window allows.
// When the rows do not fit at their natural sizes, the page gives up room in
// a fixed order: the picture's extra height, then the gaps and margins, then
// the waveform's caption, then the waveform's and the picture's height down
// to their floors. What still does not fit lies below the scrub bar (the
// closing line) or, under the window's smallest size only, scrolls.

namespace bc::window {

// The heights of the rows that do not change with the fit, in pixels.
struct DetailRows {
    int header = 0;        // file name and facts
    int mediaNote = 0;     // the "can't show … video" note; 0 when absent
    bool picture = false;  // a picture is shown
    int previewHeader = 0; // "Preview" and the duration
    int caption = 0;       // the waveform's caption
    int listen = 0;        // the Listen row, as laid out for the width
    int scrub = 0;         // the scrub bar
    int notices = 0;       // failure notice and export result, with their gaps; 0 when absent
};

struct DetailFit {
    int margin = 24;
    int spacing = 18;
    int pictureHeight = 0;  // 0 without a picture
    int waveformHeight = 118;
    bool caption = true;
    // The height the rows take with this fit, down to the scrub bar or the
    // notices under it; more than the column's when even the floors do not fit.
    int needed = 0;
};

inline constexpr int kPictureFloor = 72;
inline constexpr int kPictureIdeal = 200;
inline constexpr int kPictureCeiling = 260;
inline constexpr int kWaveformFloor = 56;
inline constexpr int kWaveformNatural = 118;

// The fit of `rows` in a column `available` pixels high.
DetailFit fitDetail(const DetailRows& rows, int available);

}  // namespace bc::window
