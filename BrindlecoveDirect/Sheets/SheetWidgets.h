#pragma once
// The few label kinds the sheets repeat: a heading, a secondary caption that
// wraps, and the warning line with its triangle. All plain text.

#include <QLabel>
#include <QString>

#include <string_view>

class QWidget;

namespace bc::sheets {

// Title-2 semibold heading.
QLabel* headingLabel(const QString& text, QWidget* parent = nullptr);
// Caption font, secondary colour, wrapping; plain text.
QLabel* captionLabel(const QString& text = {}, QWidget* parent = nullptr);
// Secondary colour at the default size, wrapping; plain text.
QLabel* secondaryLabel(const QString& text = {}, QWidget* parent = nullptr);
// A triangle icon beside a wrapping caption (warnings and the Enhance caution).
QWidget* warningLine(const QString& text, QWidget* parent = nullptr, QLabel** textLabel = nullptr);

// Applies the caption look to an existing label.
void makeCaption(QLabel* label);
void makeSecondary(QLabel* label);

QString text(std::string_view utf8);

}  // namespace bc::sheets
