#pragma once
// File panels and alerts as window-modal dialogs opened with open(): the
// caller's event loop keeps running, and the answer arrives later through a
// callback, called exactly once: with the choice, or with nothing when the
// panel is cancelled or goes away with its parent (a sheet that closes
// under its own panel).

#include <QString>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

class QDialog;
class QWidget;

namespace bc::toolkit {

struct OpenPanelOptions {
    QString title;
    QString prompt;          // the accept button's text, e.g. "Open"
    QStringList nameFilters; // e.g. "Audio and video (*.wav *.mp4 …)"; the first is selected
    bool multiple = true;
    std::filesystem::path directory;
};

// Why a panel does not close on a choice: shown over it, the panel stays.
struct PanelRefusal {
    QString message;
    QString informative;
};

struct SavePanelOptions {
    QString title;
    QString prompt;
    std::filesystem::path directory;
    QString proposedName;
    QString defaultSuffix;   // without the dot; added when the name has none
    QStringList nameFilters; // e.g. "*.wav"
    // Looks at the chosen file before the panel closes: may change it (put
    // the format's extension on) or refuse it.
    std::function<std::optional<PanelRefusal>(std::filesystem::path& chosen)> check;
};

struct FolderPanelOptions {
    QString title;
    QString prompt;          // e.g. "Export Here"
    std::filesystem::path directory;
    // Looks at the chosen folder before the panel closes.
    std::function<std::optional<PanelRefusal>(const std::filesystem::path& chosen)> check;
};

// Each returns the dialog (already open) so tests and callers can drive it.
QDialog* showOpenPanel(QWidget* parent, const OpenPanelOptions& options,
                       std::function<void(std::vector<std::filesystem::path>)> done);
// Never asks "replace?": nothing is ever overwritten; the export refuses an
// existing name with its own sentence.
QDialog* showSavePanel(QWidget* parent, const SavePanelOptions& options,
                       std::function<void(std::optional<std::filesystem::path>)> done);
QDialog* showFolderPanel(QWidget* parent, const FolderPanelOptions& options,
                         std::function<void(std::optional<std::filesystem::path>)> done);

struct AlertOptions {
    QString message;
    QString informative;
    // Button titles in order; the first is the default (Return). Empty: "OK".
    QStringList buttons;
    // The index Escape and closing the alert choose; -1 answers -1.
    int escapeIndex = 0;
    bool warning = false;
    // Over every window of the program (a question that must not hide under
    // a sheet), raised and given the keyboard.
    bool applicationModal = false;
};

// `done` gets the chosen button's index, or `escapeIndex` when the alert
// is closed otherwise, or -1 when it goes away unanswered. Texts are plain.
QDialog* showAlert(QWidget* parent, const AlertOptions& options, std::function<void(int)> done);

}  // namespace bc::toolkit
