/*
 * Converts text between UTF-8 and QString and defuses it for display. fileNameText goes through
 * oneLine, which walks whole code points, so a character outside the 16-bit range is tested once
 * and not as two surrogates.
 */
#include "BrindlecoveDirect/Toolkit/Strings.h"

#include <QList>

namespace bc::toolkit {

QString qtText(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

std::string stdText(const QString& text) { return text.toStdString(); }

namespace {

bool isBidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isLineOrControl(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 || c == 0x0085;
}

}  // namespace

QString oneLine(const QString& text) {
    QString result;
    result.reserve(text.size());
    for (char32_t c : text.toUcs4()) {
        if (isBidiControl(c)) continue;
        // One space stands for each such character and runs are not merged: "a", carriage return,
        // line feed, "b" comes out with two spaces.
        if (isLineOrControl(c)) {
            result += QLatin1Char(' ');
            continue;
        }
        result += QString::fromUcs4(&c, 1);
    }
    return result;
}

QString fileNameText(const std::filesystem::path& path) {
    return oneLine(QString::fromStdString(path.filename().string()));
}

QString menuTitle(const QString& text) {
    QString result = text;
    return result.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QString plainToolTip(const QString& text) {
    // Wrapped in <qt> the text is always rich, and escaped it shows as written.
    return QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

}  // namespace bc::toolkit
