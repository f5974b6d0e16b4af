/*
 * Paints text that is cut with an ellipsis when it doesn't fit, on one line or wrapped up to a
 * line limit. shownText prepares the stored text, and layoutLines breaks it for a given width;
 * painting, the elision query and the multi-line size calculations all rely on that one method, so
 * they agree on the breaks. Nothing is cached: lines are computed afresh from the current font and
 * width. Setters that can alter the size call updateGeometry as well as update.
 */
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"

#include "BrindlecoveDirect/Toolkit/Strings.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace bc::toolkit {

ElidedLabel::ElidedLabel(QWidget* parent) : QFrame(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : ElidedLabel(parent) { setText(text); }

void ElidedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // Assistive tools get the whole text, however much of it the painting cuts off.
    setAccessibleName(shownText());
    if (toolTipFollowsText_) setToolTip(plainToolTip(shownText()));
    updateGeometry();
    update();
}

void ElidedLabel::setMaximumLines(int lines) {
    maximumLines_ = std::max(1, lines);
    QSizePolicy policy = sizePolicy();
    // Layouts call heightForWidth only when this policy flag is set. A single line has the same
    // height at any width and doesn't need it.
    policy.setHeightForWidth(maximumLines_ > 1);
    setSizePolicy(policy);
    // The limit decides how shownText treats line breaks, so the name is set again.
    setAccessibleName(shownText());
    updateGeometry();
    update();
}

void ElidedLabel::setElideMode(Qt::TextElideMode mode) {
    elideMode_ = mode;
    update();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

void ElidedLabel::setToolTipFollowsText(bool follows) {
    toolTipFollowsText_ = follows;
    // Turning this off clears the tool tip, even one set by hand.
    setToolTip(follows ? plainToolTip(shownText()) : QString());
}

QString ElidedLabel::shownText() const {
    if (maximumLines_ == 1) return oneLine(text_);
    // Several lines keep their breaks; other controls still go.
    QStringList paragraphs = text_.split(QLatin1Char('\n'));
    // Each paragraph is cleaned by itself, after the split, so the breaks between them are kept.
    for (QString& paragraph : paragraphs) paragraph = oneLine(paragraph);
    return paragraphs.join(QLatin1Char('\n'));
}

QStringList ElidedLabel::layoutLines(int width, bool* elided) const {
    const QFontMetrics metrics = fontMetrics();
    const QString shown = shownText();
    // A width less its margins can be zero or negative: 5 with margins of 4 and 4 gives -3, which
    // becomes 1.
    width = std::max(width, 1);
    *elided = false;
    if (maximumLines_ == 1) {
        const QString line = metrics.elidedText(shown, elideMode_, width);
        *elided = line != shown;
        return {line};
    }
    QStringList lines;
    const QStringList paragraphs = shown.split(QLatin1Char('\n'));
    // Wraps paragraph by paragraph until the last permitted line, which takes all that is left.
    // With a limit of 2 and room to spare, "one", "two" and "three" on separate lines give "one"
    // and then "two three".
    for (qsizetype p = 0; p < paragraphs.size(); ++p) {
        QTextLayout layout(paragraphs[p], font());
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            // Setting the width is what breaks the line, so textLength is read only after it.
            line.setLineWidth(width);
            if (static_cast<int>(lines.size()) == maximumLines_ - 1) {
                // The last line we may show takes the rest, elided.
                QString rest = paragraphs[p].mid(line.textStart());
                for (qsizetype q = p + 1; q < paragraphs.size(); ++q) rest += QLatin1Char(' ') + paragraphs[q];
                // The end is cut here whatever elideMode_ says; that mode applies to the one-line
                // case.
                const QString fitted = metrics.elidedText(rest, Qt::ElideRight, width);
                *elided = fitted != rest;
                lines.push_back(fitted);
                layout.endLayout();
                return lines;
            }
            // Drops the space at which the text wrapped, which would otherwise shift centred or
            // right-aligned lines.
            lines.push_back(paragraphs[p].mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
    }
    return lines;
}

QStringList ElidedLabel::displayedLines() const {
    bool elided = false;
    // Uses the same width as paintEvent, so the result is what is drawn at the current size.
    return layoutLines(contentsRect().width(), &elided);
}

bool ElidedLabel::isElided() const {
    bool elided = false;
    // The answer holds for the present width and can change with a resize.
    layoutLines(contentsRect().width(), &elided);
    return elided;
}

QSize ElidedLabel::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const QMargins margins = contentsMargins();
    int width = 0;
    for (const QString& line : shownText().split(QLatin1Char('\n'))) width = std::max(width, metrics.horizontalAdvance(line));
    // Long texts ask for a sensible width and elide or wrap within it.
    width = std::min(width + 2, 480);
    bool elided = false;
    // Counts lines at the suggested width, not the current one, so the hint doesn't depend on the
    // widget's size. A 100 pixel text asks for 102 plus margins, a 900 pixel one for 480 plus
    // margins.
    const int lines = maximumLines_ == 1 ? 1 : std::max(1, static_cast<int>(layoutLines(width, &elided).size()));
    return {width + margins.left() + margins.right(), lines * metrics.lineSpacing() + margins.top() + margins.bottom()};
}

// One letter, an ellipsis and one line, so a layout may shrink the label far below its text and
// leave the rest to elision.
QSize ElidedLabel::minimumSizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const QMargins margins = contentsMargins();
    return {metrics.horizontalAdvance(QStringLiteral("M…")) + margins.left() + margins.right(),
            metrics.lineSpacing() + margins.top() + margins.bottom()};
}

bool ElidedLabel::hasHeightForWidth() const { return maximumLines_ > 1; }

int ElidedLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    bool elided = false;
    // Counts at least one line. Three lines at a spacing of 16 with margins of 2 and 2 need 52.
    const int lines = std::max(1, static_cast<int>(layoutLines(width - margins.left() - margins.right(), &elided).size()));
    return lines * fontMetrics().lineSpacing() + margins.top() + margins.bottom();
}

void ElidedLabel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    // Only enabled and disabled differ; an inactive window keeps the active colour.
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    const QRect area = contentsRect();
    bool elided = false;
    const QStringList lines = layoutLines(area.width(), &elided);
    const int lineHeight = fontMetrics().lineSpacing();
    const int total = lineHeight * static_cast<int>(lines.size());
    int top = area.top();
    // Two lines of 16 in a height of 40 start 4 down. If the text is taller than the area, the
    // offset is negative and it overflows evenly at both ends.
    if (alignment_ & Qt::AlignVCenter) top += (area.height() - total) / 2;
    else if (alignment_ & Qt::AlignBottom) top += area.height() - total;
    for (const QString& line : lines) {
        painter.drawText(QRect(area.left(), top, area.width(), lineHeight),
                         static_cast<int>((alignment_ & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine),
                         line);
        top += lineHeight;
    }
}

void ElidedLabel::changeEvent(QEvent* event) {
    // Both size hints come from font metrics, so the layout has to ask for them again.
    if (event->type() == QEvent::FontChange) updateGeometry();
    QFrame::changeEvent(event);
}

}  // namespace bc::toolkit
