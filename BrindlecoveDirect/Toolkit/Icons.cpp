/*
 * Turns a table of small SVG drawings into tinted pixmaps and icons. symbolIcon resolves the
 * colours and hands out a shared QIcon from iconCache; its SymbolEngine calls symbolPixmap the
 * first time a size, look and scale is asked for, and keeps the result. symbolPixmap can also be
 * called directly, and then draws afresh on each call. Neither cache takes a lock, so icons belong
 * on the GUI thread.
 */
#include "BrindlecoveDirect/Toolkit/Icons.h"

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>

namespace bc::toolkit {

namespace {

struct Symbol {
    std::string_view name;
    // The body of a 24 × 24 drawing; "C" stands for the colour. Strokes by
    // default, with round joins and caps.
    std::string_view body;
};

// Names must be unique, because findSymbol returns the first match. A body without its own fill is
// drawn as outline only, since svgFor sets fill to none on the root element.
constexpr Symbol kSymbols[] = {
    {"waveform", R"(<path d="M3 10v4M6.5 7v10M10 3.5v17M13.5 7.5v9M17 5v14M20.5 9.5v5"/>)"},
    {"film", R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M7.5 4v16M16.5 4v16M3 9h4.5M3 15h4.5M16.5 9H21M16.5 15H21"/>)"},
    {"clock", R"(<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3.5 2"/>)"},
    {"plus", R"(<path d="M12 5v14M5 12h14"/>)"},
    {"sidebar.right", R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M15 4v16"/>)"},
    {"play.fill", R"(<path d="M7 4.5v15l12.5-7.5z" fill="C"/>)"},
    {"pause.fill", R"(<rect x="6" y="4.5" width="4" height="15" rx="1" fill="C"/><rect x="14" y="4.5" width="4" height="15" rx="1" fill="C"/>)"},
    {"repeat", R"(<path d="M17 2.5l3.5 3.5-3.5 3.5M3.5 11V9.5A3.5 3.5 0 0 1 7 6h13.5M7 21.5L3.5 18 7 14.5M20.5 13v1.5A3.5 3.5 0 0 1 17 18H3.5"/>)"},
    {"lock", R"(<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7.5a4 4 0 0 1 8 0V11"/>)"},
    {"checkmark.circle", R"(<circle cx="12" cy="12" r="9"/><path d="M8 12.5l2.8 2.8L16.5 9"/>)"},
    {"exclamationmark.triangle", R"(<path d="M12 3.5L2.5 20h19z"/><path d="M12 10v4.5M12 17.3v.2"/>)"},
    {"wand.and.stars", R"(<path d="M4 20L15.5 8.5M13.5 6.5l4 4"/><path d="M19 2.5v4M17 4.5h4M8.5 3v3M7 4.5h3M19.5 13v3M18 14.5h3"/>)"},
    {"arrow.down.circle", R"(<circle cx="12" cy="12" r="9"/><path d="M12 7.5v8.5M8.5 12.5L12 16l3.5-3.5"/>)"},
    {"arrow.clockwise", R"(<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3M19.5 4v4.5H15"/>)"},
    {"chevron.down", R"(<path d="M6 9.5l6 6 6-6"/>)"},
    {"chevron.right", R"(<path d="M9.5 6l6 6-6 6"/>)"},
    {"ellipsis.circle", R"(<circle cx="12" cy="12" r="9"/><circle cx="8" cy="12" r="1.2" fill="C" stroke="none"/><circle cx="12" cy="12" r="1.2" fill="C" stroke="none"/><circle cx="16" cy="12" r="1.2" fill="C" stroke="none"/>)"},
    {"xmark", R"(<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>)"},
    {"minus.circle", R"(<circle cx="12" cy="12" r="9"/><path d="M8 12h8"/>)"},
};

const Symbol* findSymbol(std::string_view name) {
    for (const Symbol& symbol : kSymbols)
        if (symbol.name == name) return &symbol;
    return nullptr;
}

QByteArray svgFor(const Symbol& symbol, const QColor& color) {
    const QByteArray colour = color.name(QColor::HexRgb).toLatin1();
    QByteArray body(symbol.body.data(), static_cast<qsizetype>(symbol.body.size()));
    // The quotes are part of the match, so only a whole attribute value is replaced: with red,
    // fill="C" becomes fill="#ff0000", while curve commands inside path data stay untouched.
    body.replace("\"C\"", "\"" + colour + "\"");
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"" + colour +
           "\" stroke-width=\"1.8\" stroke-linecap=\"round\" stroke-linejoin=\"round\">" + body + "</svg>";
}

}  // namespace

const std::vector<std::string_view>& symbolNames() {
    // Built on the first call, in table order. The views point into string literals, so they stay
    // valid as long as the program runs.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> all;
        for (const Symbol& symbol : kSymbols) all.push_back(symbol.name);
        return all;
    }();
    return names;
}

bool hasSymbol(std::string_view name) { return findSymbol(name) != nullptr; }

QPixmap symbolPixmap(std::string_view name, int size, const QColor& color, qreal devicePixelRatio) {
    const Symbol* symbol = findSymbol(name);
    if (symbol == nullptr || size <= 0) return {};
    // Logical size times ratio gives the real pixels: 16 at 1.5 is 24. The floor of 1 keeps a tiny
    // ratio from producing an empty pixmap, which could not be painted on.
    const int pixels = std::max(1, qRound(size * devicePixelRatio));
    QPixmap pixmap(pixels, pixels);
    // A new pixmap's contents are undefined, so it is cleared before the strokes go on.
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(svgFor(*symbol, color));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    painter.end();
    // Set only after painting. With the ratio already in place the painter would work in logical
    // units, and the 24-unit drawing above would cover 36 pixels and be cropped.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

namespace {

// Draws a symbol at the size asked for, once per size and look: windows
// ask for their icons on every refresh, and parsing and rendering SVG on
// each ask kept the window's thread busy.
class SymbolEngine : public QIconEngine {
public:
    SymbolEngine(std::string_view name, QColor normal, QColor disabled)
        : name_(name), normal_(normal), disabled_(disabled) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    // pixmap() and paint() both end here, so they share one store. Every mode except Disabled uses
    // the normal colour, and the on/off state makes no difference.
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State, qreal scale) override {
        // Symbols are square, so the shorter side decides: 32 × 20 gives 20. At least 1, because
        // symbolPixmap answers a size of 0 or less with a null pixmap.
        const int side = std::max(1, std::min(size.width(), size.height()));
        const bool disabled = mode == QIcon::Disabled;
        const auto key = std::make_tuple(side, disabled, scale);
        auto found = drawn_.find(key);
        if (found == drawn_.end())
            found = drawn_.emplace(key, symbolPixmap(name_, side, disabled ? disabled_ : normal_, scale)).first;
        return found->second;
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        return {QSize(16, 16), QSize(20, 20), QSize(24, 24), QSize(32, 32), QSize(48, 48)};
    }
    // The copy starts with no drawn pixmaps and fills its own store; the caller owns it.
    QIconEngine* clone() const override { return new SymbolEngine(name_, normal_, disabled_); }
    QString key() const override { return QStringLiteral("bc-symbol"); }

private:
    // An owned copy, so the engine does not depend on the buffer behind the caller's view.
    std::string name_;
    QColor normal_, disabled_;
    std::map<std::tuple<int, bool, qreal>, QPixmap> drawn_;
};

// Icons by name and colours; the GUI thread's own, emptied with the
// application object so no pixmap outlives it.
std::map<std::tuple<std::string, QRgb, QRgb>, QIcon>& iconCache() {
    // The map is emptied but not deleted, so no static destructor runs on it after the application
    // object is gone.
    static auto* cache = [] {
        auto* made = new std::map<std::tuple<std::string, QRgb, QRgb>, QIcon>;
        qAddPostRoutine([] { iconCache().clear(); });
        return made;
    }();
    return *cache;
}

}  // namespace

QIcon symbolIcon(std::string_view name, const QColor& color) {
    // Checked first, so an unknown name gives a null icon and never enters the cache.
    if (!hasSymbol(name)) return {};
    const QPalette palette = QApplication::palette();
    const QColor normal = color.isValid() ? color : palette.color(QPalette::Active, QPalette::ButtonText);
    QColor disabled = palette.color(QPalette::Disabled, QPalette::ButtonText);
    if (color.isValid()) {
        disabled = color;
        disabled.setAlphaF(0.4f);
    }
    auto& cache = iconCache();
    // The key holds the resolved colours, not the argument: after a palette change a
    // default-coloured request finds or makes another entry, while icons already handed out keep
    // their old colours.
    const auto key = std::make_tuple(std::string(name), normal.rgba(), disabled.rgba());
    auto found = cache.find(key);
    // QIcon takes ownership of the engine. Copies of the icon share it, and with it the pixmaps
    // drawn so far.
    if (found == cache.end()) found = cache.emplace(key, QIcon(new SymbolEngine(name, normal, disabled))).first;
    return found->second;
}

}  // namespace bc::toolkit
