#pragma once
// The Settings window: the Enhance model's state and controls, the defaults
// the program starts with, the behaviour switches, and housekeeping. Stored
// settings are shown from the preferences and written to them at once, so a
// write from elsewhere shows here too; reactions run only on the user's own
// changes.

#include <QWidget>

#include <cstdint>
#include <functional>

#include "BrindlecoveDirect/Toolkit/Binding.h"

class QCheckBox;
class QComboBox;
class QDialog;
class QFormLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace bc::exporting {
class ExportDesk;
}  // namespace bc::exporting
namespace bc::housekeeping {
class Housekeeping;
}  // namespace bc::housekeeping
namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview

namespace bc {
class MainExecutor;
class Preferences;
}  // namespace bc

namespace bc::housekeeping {

struct SettingsHooks {
    // Builds the Enhance status row (the window's EnhanceStatusView); none
    // leaves the row out.
    std::function<QWidget*(QWidget* parent)> enhanceStatusView;
    // Bytes the installed Enhance model takes on disk.
    std::function<std::int64_t()> installedSize;
};

class SettingsWindow : public QWidget {
    Q_OBJECT

public:
    SettingsWindow(preview::PreviewSession& session, exporting::ExportDesk& desk, Housekeeping& housekeeping, Preferences& preferences,
                   MainExecutor& executor, SettingsHooks hooks, QWidget* parent = nullptr);

    void refresh() { binder_.refresh(); }

    QComboBox* defaultModelBox() const { return defaultModel_; }
    QCheckBox* polishToggle() const { return polishOn_; }
    QComboBox* strengthBox() const { return strength_; }
    QComboBox* targetBox() const { return target_; }
    QComboBox* formatBox() const { return format_; }
    QComboBox* opusQualityBox() const { return opusQuality_; }
    QCheckBox* rememberToggle() const { return remember_; }
    QCheckBox* autoReleaseToggle() const { return autoRelease_; }
    QCheckBox* revealToggle() const { return reveal_; }
    QCheckBox* notifyToggle() const { return notify_; }
    QLabel* notificationErrorLabel() const { return notificationError_; }
    QLabel* installedSizeLabel() const { return installedSize_; }
    QPushButton* removeEnhanceButton() const { return removeEnhance_; }
    QPushButton* deletePartialButton() const { return deletePartial_; }
    QPushButton* privacyButton() const { return privacy_; }
    QPushButton* releaseCacheButton() const { return releaseCache_; }
    QLabel* cacheNote() const { return cacheNote_; }
    QPushButton* clearRecentsButton() const { return clearRecents_; }
    QPushButton* closeButton() const { return close_; }
    // The removal confirmation while it is up.
    QDialog* confirmation() const;
    QScrollArea* scrollArea() const { return scroll_; }
    // The form's whole height with the Close row, unscrolled.
    int wantedHeight() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // What a window manager's title bar and borders may take.
    static constexpr int kFrameAllowance = 48;
    static constexpr int kLeastHeight = 240;
    void fitToScreen();
    void placeOverMainWindow();
    // One builder per section, in the form's order; each adds its rows to
    // `form` and binds them.
    void buildEnhance(QFormLayout* form);
    void bindEnhanceRows(QLabel* installedRowLabel);
    void buildDefaultModel(QFormLayout* form);
    void buildPolishDefaults(QFormLayout* form);
    void buildExportDefaults(QFormLayout* form);
    void buildBehaviour(QFormLayout* form);
    void buildHousekeeping(QFormLayout* form);
    void buildClosing(QVBoxLayout* outer);
    void confirmRemoval();
    void confirmRelease();

    preview::PreviewSession& session_;
    exporting::ExportDesk& desk_;
    Housekeeping& housekeeping_;
    Preferences& preferences_;
    MainExecutor& executor_;
    SettingsHooks hooks_;
    toolkit::Binder binder_;
    QComboBox* defaultModel_ = nullptr;
    QCheckBox* polishOn_ = nullptr;
    QComboBox* strength_ = nullptr;
    QComboBox* target_ = nullptr;
    QComboBox* format_ = nullptr;
    QComboBox* opusQuality_ = nullptr;
    QCheckBox* remember_ = nullptr;
    QCheckBox* autoRelease_ = nullptr;
    QCheckBox* reveal_ = nullptr;
    QCheckBox* notify_ = nullptr;
    QLabel* notificationError_ = nullptr;
    QLabel* installedSize_ = nullptr;
    QPushButton* removeEnhance_ = nullptr;
    QPushButton* deletePartial_ = nullptr;
    QPushButton* privacy_ = nullptr;
    QPushButton* releaseCache_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* clearRecents_ = nullptr;
    QWidget* confirmation_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* cacheNote_ = nullptr;
    bool placed_ = false;
    bool measuring_ = false;
};

// "Remove Enhance…" and "Release Audio Cache" wait while exports are
// pending, a preparation runs or (for removal) a batch is being built.
bool busyForHousekeeping(const exporting::ExportDesk& desk, const preview::PreviewSession& session);

}  // namespace bc::housekeeping
