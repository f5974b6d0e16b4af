#pragma once
// Texts handed to widgets. Names and messages from outside (file names,
// error sentences, update replies) are shown as plain text: these helpers
// keep them from being read as markup, mnemonics or layout controls.

#include <QString>

#include <filesystem>
#include <string>
#include <string_view>

namespace bc::toolkit {

QString qtText(std::string_view utf8);
std::string stdText(const QString& text);

// One line: line breaks, tabs and other control characters become spaces;
// bidirectional embedding, override and isolate controls (which could make
// "gpj.exe" read as "exe.jpg") are dropped.
QString oneLine(const QString& text);

// The last component of `path`, on one line.
QString fileNameText(const std::filesystem::path& path);

// For QAction and button titles: "&" doubled so it is no mnemonic.
QString menuTitle(const QString& text);

// A tooltip showing `text` literally (Qt takes tooltips that look like
// markup as rich text).
QString plainToolTip(const QString& text);

}  // namespace bc::toolkit
