#pragma once
// A label for texts from outside: always plain text, never wider than it is
// given, the end elided with "…". One line by default (line breaks and
// bidirectional controls neutralised, see oneLine); with more lines it wraps
// at words and elides the last one.

#include <QFrame>
#include <QString>

namespace bc::toolkit {

class ElidedLabel : public QFrame {
    Q_OBJECT

public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return text_; }

    void setMaximumLines(int lines);
    int maximumLines() const { return maximumLines_; }
    void setElideMode(Qt::TextElideMode mode);
    void setAlignment(Qt::Alignment alignment);
    // Mirrors the full text into the tooltip (plain, escaped) when set.
    void setToolTipFollowsText(bool follows);

    // What is painted, line by line, at the current width (for tests).
    QStringList displayedLines() const;
    bool isElided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QStringList layoutLines(int width, bool* elided) const;
    QString shownText() const;

    QString text_;
    int maximumLines_ = 1;
    Qt::TextElideMode elideMode_ = Qt::ElideRight;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
    bool toolTipFollowsText_ = false;
};

}  // namespace bc::toolkit
