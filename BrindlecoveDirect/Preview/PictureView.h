#pragma once
// The picture of a video recording: paints the frames the preview's player
// hands its FrameSink, letterboxed on black. Frames arrive on the decoder's
// thread; only the newest is kept, and one queued repaint carries it over.

#include "BrindlecoveDirect/Playback/FrameSink.h"

#include <QImage>
#include <QWidget>

#include <memory>
#include <mutex>

namespace bc::preview {

class PictureView;

// The sink the preview holds. It may outlive the widget: a frame sent after
// the widget went away is dropped.
class PictureSink final : public playback::FrameSink {
public:
    void present(std::shared_ptr<const media::VideoFrame> frame) override;

private:
    friend class PictureView;
    void attach(PictureView* view);
    std::shared_ptr<const media::VideoFrame> take();

    std::mutex mutex_;
    PictureView* view_ = nullptr;
    std::shared_ptr<const media::VideoFrame> latest_;
    bool pending_ = false;
};

class PictureView : public QWidget {
    Q_OBJECT

public:
    explicit PictureView(QWidget* parent = nullptr);
    ~PictureView() override;

    const std::shared_ptr<PictureSink>& sink() const { return sink_; }
    // The frame shown now (null before the first or after a clear).
    const std::shared_ptr<const media::VideoFrame>& frame() const { return frame_; }
    // Where the picture lands inside `area`, keeping its aspect.
    static QRectF fittedRect(const QRectF& area, int width, int height);

    QSize sizeHint() const override { return {480, 200}; }
    QSize minimumSizeHint() const override { return {160, 120}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    friend class PictureSink;
    void takeFrame();

    std::shared_ptr<PictureSink> sink_;
    std::shared_ptr<const media::VideoFrame> frame_;
};

}  // namespace bc::preview
