#pragma once
// The window's own line icons, drawn from small SVG sources and named like
// the symbols the design asks for ("waveform", "play.fill", ...), so no icon
// theme has to be installed.

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <string_view>
#include <vector>

namespace bc::toolkit {

// Every symbol name this module knows.
const std::vector<std::string_view>& symbolNames();
bool hasSymbol(std::string_view name);

// The symbol drawn in `color` at `size` logical pixels; an unknown name
// gives a null pixmap.
QPixmap symbolPixmap(std::string_view name, int size, const QColor& color, qreal devicePixelRatio = 1.0);

// An icon with normal and disabled looks, from the application palette's
// text colours unless `color` is given.
QIcon symbolIcon(std::string_view name, const QColor& color = QColor());

}  // namespace bc::toolkit
