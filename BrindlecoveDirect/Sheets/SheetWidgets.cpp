/*
 * Builds the sheets' labels in layers: makeSecondary sets plain text, wrapping and colour,
 * makeCaption adds a smaller font, and the label functions apply one of the two, or a heading
 * font, to a new QLabel. A widget made here belongs to the parent passed in; without one, the
 * caller has to delete it.
 */
#include "BrindlecoveDirect/Sheets/SheetWidgets.h"

#include <QHBoxLayout>
#include <QPalette>

#include "BrindlecoveDirect/Toolkit/Icons.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"

namespace bc::sheets {

QString text(std::string_view utf8) { return toolkit::qtText(utf8); }

void makeSecondary(QLabel* label) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    // Copies the colour of this moment into the role a QLabel draws its text with.
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

void makeCaption(QLabel* label) {
    makeSecondary(label);
    QFont font = label->font();
    // Scales the current size, so a second call shrinks the label again: 10 pt becomes 8.5, then
    // 7.225.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
}

QLabel* headingLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.35);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

QLabel* captionLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    makeCaption(label);
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    makeSecondary(label);
    return label;
}

QWidget* warningLine(const QString& text, QWidget* parent, QLabel** textLabel) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(line);
    // A throwaway caption supplies the colour, so the icon matches the sentence beside it.
    const QLabel* probe = captionLabel();
    icon->setPixmap(toolkit::symbolPixmap("exclamationmark.triangle", 14, probe->palette().color(QPalette::WindowText),
                                     line->devicePixelRatioF()));
    delete probe;
    icon->setAlignment(Qt::AlignTop);
    // The triangle only decorates the sentence beside it.
    icon->setAccessibleName(QString());
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* label = captionLabel(text, line);
    layout->addWidget(label, 1);
    // For callers that change the sentence later; the label stays owned by the line.
    if (textLabel != nullptr) *textLabel = label;
    return line;
}

}  // namespace bc::sheets
