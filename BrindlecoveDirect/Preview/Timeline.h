#pragma once
// The preview's timeline: the whole recording as a row of bars that seeks
// where it is clicked (on release), and the scrub bar between the elapsed
// and the total time. Both only read the preview's state and call its
// operations through a TimelineBinding.

#include <QPixmap>
#include <QWidget>

#include <functional>
#include <tuple>
#include <vector>

class QLabel;
class QSlider;

namespace bc::preview {

struct TimelineBinding {
    std::function<bool()> ready;
    std::function<double()> position;  // seconds
    std::function<double()> duration;  // seconds, the preview's
    std::function<bool()> isPlaying;
    // The workspace's seek (does nothing unless ready, clamps).
    std::function<void(double)> seek;
    // The preview's own seek, play and pause (the scrub bar's).
    std::function<void(double)> seekPreview;
    std::function<void()> play;
    std::function<void()> pause;
};

// Bar geometry of a row of `values` in a width × height box: one rectangle
// per value (values above 1 drawn as 1, zero and below as one point).
std::vector<QRectF> waveformBars(const std::vector<float>& values, double width, double height);
// The played share of the waveform, 0...1 (0 unless ready or when not a number).
double playedFraction(bool ready, double position, double duration);

class PlaybackWaveform : public QWidget {
    Q_OBJECT

public:
    explicit PlaybackWaveform(TimelineBinding binding, QWidget* parent = nullptr);

    // The prepared recording's peaks and its length in seconds.
    void setRecording(std::vector<float> values, double duration);
    // Re-reads the preview state (called on its changes and ticks).
    void refresh();

    const std::vector<float>& values() const { return values_; }
    double effectiveDuration() const;
    // Accessible adjustment: ±5 s from the preview's position.
    void stepBy(int direction);

    QSize sizeHint() const override { return {600, 118}; }
    QSize minimumSizeHint() const override { return {120, 60}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPixmap barsPixmap(const QColor& color) const;

    TimelineBinding binding_;
    std::vector<float> values_;
    // The bars as drawn for barsKey_ (size, pixel ratio, both colours).
    std::tuple<QSize, qreal, QRgb, QRgb> barsKey_;
    bool barsValid_ = false;
    QPixmap plainBars_, playedBars_;
    double duration_ = 0;
    double shownFraction_ = -1;
    bool shownReady_ = false;
};

class PlaybackScrubBar : public QWidget {
    Q_OBJECT

public:
    explicit PlaybackScrubBar(TimelineBinding binding, QWidget* parent = nullptr);

    void refresh();

    // Interface state, as the views hold it.
    double scrub() const { return scrub_; }
    bool isScrubbing() const { return isScrubbing_; }
    bool resumeAfterScrub() const { return resumeAfterScrub_; }

    QSlider* slider() const { return slider_; }
    QLabel* elapsedLabel() const { return elapsed_; }
    QLabel* totalLabel() const { return total_; }

private:
    void editingChanged(bool editing);
    int toTicks(double seconds) const;

    TimelineBinding binding_;
    QLabel* elapsed_;
    QSlider* slider_;
    QLabel* total_;
    double scrub_ = 0;
    bool isScrubbing_ = false;
    bool resumeAfterScrub_ = false;
};

}  // namespace bc::preview
