/*
 * Draws the recording as bars with a playhead and runs the scrub bar beneath the same preview
 * state, which both read through the binding's callbacks when refreshed. Clicks and arrow keys on
 * the waveform go to seek, while slider changes go to seekPreview. Dragging the slider is one held
 * edit: the press pauses playback and remembers whether it was running, the release seeks once and
 * resumes it. During the edit, refresh leaves the handle where the user holds it.
 */
#include "BrindlecoveDirect/Preview/Timeline.h"

#include "BrindlecoveDirect/Toolkit/TimeText.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QProxyStyle>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <cmath>

namespace bc::preview {

namespace {

// QSlider counts in whole numbers, so the scrub bar works in milliseconds: 1.5 s is tick 1500.
constexpr double kTicksPerSecond = 1000.0;

QString timeLabel(double seconds) { return QString::fromStdString(toolkit::timeText(seconds)); }

// The waveform is one adjustable element for assistive tools.
class WaveformAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit WaveformAccessible(PlaybackWaveform* waveform) : QAccessibleWidget(waveform, QAccessible::Slider) {}
    void* interface_cast(QAccessible::InterfaceType type) override {
        // The cast matters: the value interface is the second base class, so its address differs
        // from that of the object, and a void pointer can't be adjusted later.
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) return QStringLiteral("Recording waveform");
        return QAccessibleWidget::text(t);
    }
    int childCount() const override { return 0; }
    QVariant currentValue() const override { return 0; }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return waveform()->effectiveDuration(); }
    QVariant minimumValue() const override { return 0.0; }
    // Matches the 5 s that stepBy moves for each increase or decrease action.
    QVariant minimumStepSize() const override { return 5.0; }
    QStringList actionNames() const override { return {increaseAction(), decreaseAction()}; }
    void doAction(const QString& name) override {
        if (name == increaseAction()) waveform()->stepBy(1);
        else if (name == decreaseAction()) waveform()->stepBy(-1);
    }

private:
    // The cast holds because waveformFactory makes this interface for that one class.
    PlaybackWaveform* waveform() const { return static_cast<PlaybackWaveform*>(widget()); }
};

// A press on the scrub bar's track puts the handle under the pointer and
// holds it there, as a press on the handle does; Qt's styles would step a
// page toward the pointer instead.
class ScrubStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == QStyle::SH_Slider_AbsoluteSetButtons) return Qt::LeftButton;
        // No button is left for paging, so a middle click doesn't jump the handle by a page.
        if (hint == QStyle::SH_Slider_PageSetButtons) return Qt::NoButton;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

// Begins the edit before Qt moves the handle, so the jump to the pointer is
// part of the held edit (paused, one seek on release) and not a seek of its own.
class ScrubSlider : public QSlider {
public:
    ScrubSlider(std::function<void()> pressing, QWidget* parent)
        : QSlider(Qt::Horizontal, parent), pressing_(std::move(pressing)) {
        auto* style = new ScrubStyle;
        // setStyle doesn't take ownership, so the slider is made the parent and deletes the style
        // with itself.
        style->setParent(this);
        setStyle(style);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // These are the conditions under which QSlider itself takes a press. Calling pressing_ for
        // a press that Qt ignores would start an edit that no sliderReleased ends, leaving
        // playback paused and the handle held.
        if (event->button() == Qt::LeftButton && event->buttons() == Qt::LeftButton && isEnabled() &&
            minimum() != maximum())
            pressing_();
        QSlider::mousePressEvent(event);
    }

private:
    std::function<void()> pressing_;
};

// Qt offers each installed factory the class name with its namespace. Returning null lets it go on
// to other factories and its own interfaces.
QAccessibleInterface* waveformFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("bc::preview::PlaybackWaveform") && object && object->isWidgetType())
        return new WaveformAccessible(static_cast<PlaybackWaveform*>(object));
    return nullptr;
}

}  // namespace

std::vector<QRectF> waveformBars(const std::vector<float>& values, double width, double height) {
    std::vector<QRectF> bars;
    if (values.empty()) return bars;
    // Four values in a 400 × 100 box give slots of 100 and bars 65 wide. A value of 0.5 becomes
    // 42.5 high and starts at 28.75, centred on the middle line.
    const double slot = width / static_cast<double>(values.size());
    // With many values the slot gets narrower than a pixel. The minimum of 1 keeps such bars
    // visible, though neighbours may then overlap.
    const double barWidth = std::max(slot * 0.65, 1.0);
    bars.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float value = values[i];
        // Infinity counts as 0 here, like a value that isn't a number, and not as a full bar.
        const double level = std::isfinite(value) ? std::min<double>(value, 1.0) : 0.0;
        const double h = std::max(height * level * 0.85, 1.0);
        bars.emplace_back(slot * static_cast<double>(i), (height - h) * 0.5, barWidth, h);
    }
    return bars;
}

double playedFraction(bool ready, double position, double duration) {
    if (!ready) return 0;
    // At 30 s of 120 s this is 0.25. A zero duration gives not-a-number at position 0, caught
    // below because clamp would let it through, and infinity at a later position, which clamps to
    // 1.
    const double p = position / duration;
    if (std::isnan(p)) return 0;
    return std::clamp(p, 0.0, 1.0);
}

PlaybackWaveform::PlaybackWaveform(TimelineBinding binding, QWidget* parent)
    : QWidget(parent), binding_(std::move(binding)) {
    // A static initialiser runs once per process, so further waveforms don't install the factory
    // again.
    static const bool installed = [] {
        QAccessible::installFactory(waveformFactory);
        return true;
    }();
    (void)installed;
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleName(QStringLiteral("Recording waveform"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(118);
}

void PlaybackWaveform::setRecording(std::vector<float> values, double duration) {
    values_ = std::move(values);
    duration_ = duration;
    // The cache key holds size, pixel ratio and colours but not the peaks, so new peaks have to
    // invalidate the images here.
    barsValid_ = false;
    update();
}

// The floor of a millisecond keeps the upper bound in stepBy above its lower bound of 0, as
// std::clamp requires, before a recording is set too.
double PlaybackWaveform::effectiveDuration() const { return std::max(duration_, 0.001); }

// The shown values are written by paintEvent alone, so small movements add up against the last
// painted playhead. For a 120 s recording at 600 pixels wide, a repaint is due after 0.1 s, half a
// pixel.
void PlaybackWaveform::refresh() {
    const bool ready = binding_.ready();
    const double fraction = playedFraction(ready, binding_.position(), duration_);
    // Repaint only when the playhead moved at least one pixel.
    if (ready != shownReady_ || std::abs(fraction - shownFraction_) * std::max(width(), 1) >= 0.5) update();
}

void PlaybackWaveform::stepBy(int direction) {
    if (!binding_.ready()) return;
    const double d = effectiveDuration();
    // From 3 s a step back lands on 0, and a step forward near the end stops at the end.
    const double target = std::clamp(binding_.position() + 5.0 * direction, 0.0, d);
    binding_.seek(target);
}

QPixmap PlaybackWaveform::barsPixmap(const QColor& color) const {
    const qreal scale = devicePixelRatioF();
    // Sized in device pixels but drawn in widget coordinates: at a ratio of 2, a 600 × 118 widget
    // gets a 1200 × 236 image. The minimum of 1 avoids a null pixmap, on which a painter can't
    // start.
    QPixmap pixmap(QSize(std::max(width(), 1), std::max(height(), 1)) * scale);
    pixmap.setDevicePixelRatio(scale);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    const std::vector<QRectF> bars = waveformBars(values_, std::max(width(), 1), height());
    painter.drawRects(bars.data(), static_cast<int>(bars.size()));
    return pixmap;
}

void PlaybackWaveform::paintEvent(QPaintEvent*) {
    // The bars are drawn once per size, recording and palette into two
    // images (plain and played); a paint copies them. Filling hundreds of
    // bars through an antialiased path on every playhead step held the
    // window's thread for tens of milliseconds.
    QColor base = palette().color(QPalette::PlaceholderText);
    base.setAlphaF(0.45f);
    const QColor played = palette().color(QPalette::Highlight);
    const auto key = std::make_tuple(size(), devicePixelRatioF(), base.rgba(), played.rgba());
    if (!barsValid_ || key != barsKey_) {
        barsKey_ = key;
        barsValid_ = true;
        plainBars_ = barsPixmap(base);
        playedBars_ = barsPixmap(played);
    }

    QPainter painter(this);
    const QRectF area = rect();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRoundedRect(area, 5, 5);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.drawPixmap(0, 0, plainBars_);

    const double w = std::max<double>(area.width(), 1);
    // Kept for refresh, which compares the current state with what was last painted.
    shownReady_ = binding_.ready();
    shownFraction_ = playedFraction(shownReady_, binding_.position(), duration_);
    if (shownFraction_ > 0) {
        const QRectF part(0, 0, w * shownFraction_, area.height());
        // The target is in widget units, the source in the image's device pixels. At a quarter of
        // 600 and a ratio of 2, the first 300 image pixels fill a part 150 wide, so the played
        // bars lie exactly over the plain ones.
        const qreal scale = playedBars_.devicePixelRatio();
        painter.drawPixmap(part, playedBars_, QRectF(0, 0, part.width() * scale, part.height() * scale));
    }
    if (shownReady_) {
        QColor head = palette().color(QPalette::WindowText);
        head.setAlphaF(0.7f);
        painter.fillRect(QRectF(w * shownFraction_, 0, 1, area.height()), head);
    }
    if (hasFocus()) {
        // The rectangle is drawn in by 1 because the pen is 2 wide and centred on the outline; at
        // the very edge half of it would be cut off.
        painter.setRenderHint(QPainter::Antialiasing);
        QPen focus(palette().color(QPalette::Highlight), 2);
        painter.setPen(focus);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), 5, 5);
    }
}

// Accepting the press is what brings the release to this widget. QWidget's own handler ignores it,
// and the parent would get both.
void PlaybackWaveform::mousePressEvent(QMouseEvent* event) {
    // A drag of any length acts only when it ends.
    event->accept();
}

void PlaybackWaveform::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !binding_.ready()) return;
    const double w = std::max<double>(width(), 1);
    // The release also arrives when the pointer has left the widget, so x is held to its width. On
    // a 600 wide widget with 120 s, x = 150 seeks to 30 s and x = -20 to 0.
    const double x = std::clamp(event->position().x(), 0.0, w);
    binding_.seek(effectiveDuration() * x / w);
}

void PlaybackWaveform::keyPressEvent(QKeyEvent* event) {
    if (event->modifiers() == Qt::NoModifier && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
        stepBy(event->key() == Qt::Key_Right ? 1 : -1);
        return;
    }
    // Other keys, and arrows with a modifier, go to QWidget, which leaves them for the parent.
    QWidget::keyPressEvent(event);
}

PlaybackScrubBar::PlaybackScrubBar(TimelineBinding binding, QWidget* parent)
    : QWidget(parent), binding_(std::move(binding)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    QFont caption = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // pointSizeF is -1 for a font set in pixels; the minimum of 7 covers that case as well.
    caption.setPointSizeF(std::max(7.0, font().pointSizeF() * 0.85));
    elapsed_ = new QLabel(this);
    total_ = new QLabel(this);
    for (QLabel* label : {elapsed_, total_}) {
        label->setTextFormat(Qt::PlainText);
        label->setFont(caption);
        label->setMinimumWidth(38);
    }
    elapsed_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    total_->setForegroundRole(QPalette::PlaceholderText);
    slider_ = new ScrubSlider([this] { editingChanged(true); }, this);
    slider_->setAccessibleName(QStringLiteral("Preview playhead"));
    slider_->setFocusPolicy(Qt::StrongFocus);
    slider_->setSingleStep(static_cast<int>(5 * kTicksPerSecond));
    slider_->setPageStep(static_cast<int>(30 * kTicksPerSecond));
    layout->addWidget(elapsed_);
    layout->addWidget(slider_, 1);
    layout->addWidget(total_);

    connect(slider_, &QSlider::sliderPressed, this, [this] { editingChanged(true); });
    connect(slider_, &QSlider::sliderReleased, this, [this] { editingChanged(false); });
    // During a drag just the elapsed label follows the handle; the seek waits for the release in
    // editingChanged. The value changes made by refresh don't arrive here, as it blocks the
    // slider's signals.
    connect(slider_, &QSlider::valueChanged, this, [this](int value) {
        scrub_ = value / kTicksPerSecond;
        if (isScrubbing_) {
            elapsed_->setText(timeLabel(scrub_));
            return;
        }
        // Keys and the wheel change the value without a press: one whole edit.
        binding_.seekPreview(scrub_);
    });
    refresh();
}

int PlaybackScrubBar::toTicks(double seconds) const {
    if (!std::isfinite(seconds) || seconds <= 0) return 0;
    // The cap keeps the result within a 32-bit int, whose largest value is about 2.147e9. It is
    // reached at two million seconds, some 23 days.
    return static_cast<int>(std::min(seconds * kTicksPerSecond, 2.0e9));
}

void PlaybackScrubBar::refresh() {
    const bool ready = binding_.ready();
    const double duration = binding_.duration();
    const double position = binding_.position();
    if (!isScrubbing_) scrub_ = position;
    // Without the blocker, setRange and setValue would emit valueChanged, and each playback update
    // would be taken for a key press and seek the player.
    const QSignalBlocker blocker(slider_);
    // An upper end of at least 1 keeps the range from being empty while the duration is still 0.
    slider_->setRange(0, std::max(toTicks(duration), 1));
    // The handle stays under the pointer while playback updates come in.
    if (!isScrubbing_) slider_->setValue(toTicks(scrub_));
    slider_->setEnabled(ready);
    elapsed_->setText(timeLabel(isScrubbing_ ? scrub_ : position));
    total_->setText(timeLabel(duration));
}

void PlaybackScrubBar::editingChanged(bool editing) {
    // The press and Qt's sliderPressed both begin the one edit.
    if (editing && isScrubbing_) return;
    isScrubbing_ = editing;
    if (editing) {
        // Has to be read before the pause, after which the answer would no longer tell whether
        // playback was running.
        resumeAfterScrub_ = binding_.isPlaying();
        binding_.pause();
        return;
    }
    // Read from the slider itself, as valueChanged isn't sent when a press and release leave the
    // handle where it was.
    scrub_ = slider_->value() / kTicksPerSecond;
    binding_.seekPreview(scrub_);
    // Played after the seek, so that sound resumes at the new place and not at the old one.
    if (resumeAfterScrub_) binding_.play();
    // isScrubbing_ is already false here, so this moves the handle and label to the preview's own
    // position again.
    refresh();
}

}  // namespace bc::preview
