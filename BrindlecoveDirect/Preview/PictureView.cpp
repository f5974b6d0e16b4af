/*
 * Carries video frames from the decoder's thread to a widget that paints them. The sink stores the
 * newest frame under its mutex and queues a single takeFrame() call; on the widget's thread that
 * call collects the frame and asks for a repaint.
 */
#include "BrindlecoveDirect/Preview/PictureView.h"

#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace bc::preview {

void PictureSink::present(std::shared_ptr<const media::VideoFrame> frame) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(frame);
    // Three frames sent before the widget gets its turn cause one call, which takes the third.
    if (view_ == nullptr || pending_) return;
    pending_ = true;
    // Posted under the lock: the view detaches under it before it goes.
    QMetaObject::invokeMethod(view_, &PictureView::takeFrame, Qt::QueuedConnection);
}

void PictureSink::attach(PictureView* view) {
    std::lock_guard lock(mutex_);
    view_ = view;
    pending_ = false;
}

std::shared_ptr<const media::VideoFrame> PictureSink::take() {
    std::lock_guard lock(mutex_);
    pending_ = false;
    return latest_;
}

PictureView::PictureView(QWidget* parent) : QWidget(parent), sink_(std::make_shared<PictureSink>()) {
    sink_->attach(this);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    setMinimumHeight(120);
    setMaximumHeight(260);
}

// Waits for a present() in progress, after which the sink no longer points here.
PictureView::~PictureView() { sink_->attach(nullptr); }

// Scales by the tighter side and centres: a 100×100 picture in a 400×200 area is doubled to
// 200×200, starting at x = 100.
QRectF PictureView::fittedRect(const QRectF& area, int width, int height) {
    if (width <= 0 || height <= 0 || area.isEmpty()) return {};
    const double scale = std::min(area.width() / width, area.height() / height);
    const QSizeF size(width * scale, height * scale);
    return QRectF(area.center().x() - size.width() / 2, area.center().y() - size.height() / 2, size.width(),
                  size.height());
}

void PictureView::takeFrame() {
    frame_ = sink_->take();
    update();
}

void PictureView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    QPainterPath clip;
    clip.addRoundedRect(rect(), 6, 6);
    painter.setClipPath(clip);
    painter.fillRect(rect(), Qt::black);
    const auto frame = frame_;
    // A null or too short frame leaves the area black.
    if (!frame || frame->width <= 0 || frame->height <= 0 ||
        frame->pixels.size() < std::size_t(frame->width) * std::size_t(frame->height))
        return;
    // QImage does not copy these pixels, so the local `frame` must outlive the drawing.
    const QImage image(reinterpret_cast<const uchar*>(frame->pixels.data()), frame->width, frame->height,
                       static_cast<qsizetype>(frame->bytesPerLine()), QImage::Format_RGB32);
    painter.drawImage(fittedRect(rect(), frame->width, frame->height), image);
}

}  // namespace bc::preview
