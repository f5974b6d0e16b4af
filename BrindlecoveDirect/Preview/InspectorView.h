#pragma once
// The inspector column: cleanup model, voice polish, the fast model's
// amount, loudness matching and, for several audio tracks, the track. It
// shows the preview session's choices, the models' availability and
// download, and the player's amount; it refreshes when one of those changes.

#include "BrindlecoveDirect/Toolkit/Binding.h"

#include <QScrollArea>

#include <memory>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class QRadioButton;
class QVBoxLayout;

namespace bc::preview {
class PreviewSession;
}  // namespace bc::preview
namespace bc::preview {

class EnhanceStatusView;

class InspectorView : public QScrollArea {
    Q_OBJECT

public:
    explicit InspectorView(PreviewSession& session, QWidget* parent = nullptr);

    void refresh();

    // The form's width when every row fits in it.
    static constexpr int kFormWidth = 280;
    QWidget* form() const { return content_; }

    QButtonGroup* models() const { return models_; }
    EnhanceStatusView* enhanceStatus() const { return enhanceStatus_; }
    QPushButton* hearStudio() const { return hearStudio_; }
    QLabel* exportNoteLabel() const { return exportNote_; }
    QCheckBox* polishSwitch() const { return polish_; }
    QWidget* strength() const { return strengthRow_; }
    QComboBox* loudness() const { return loudness_; }
    QLabel* polishSummary() const { return summary_; }
    QWidget* fastControls() const { return fastControls_; }
    QLabel* amountLabel() const { return amount_; }
    QSlider* amountSlider() const { return amountSlider_; }
    QWidget* blendWarning() const { return blendWarning_; }
    QPushButton* resetAmount() const { return resetAmount_; }
    QWidget* fullAmount() const { return fullAmount_; }
    QGroupBox* trackSection() const { return trackSection_; }
    QComboBox* trackPicker() const { return tracks_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // One builder per section, called in the column's order; each adds its
    // group box to `column` and binds its rows.
    void buildModelSection(QVBoxLayout* column);
    void buildPolishSection(QVBoxLayout* column);
    QWidget* buildStrengthRow();
    QWidget* buildLoudnessRow();
    void bindPolish();
    void buildAmountSection(QVBoxLayout* column);
    QWidget* buildFastControls();
    QWidget* buildFullAmount();
    void buildPlaybackSection(QVBoxLayout* column);
    void buildTrackSection(QVBoxLayout* column);
    void fillTracks();
    void fitWidth();

    PreviewSession& session_;
    toolkit::Binder binder_;
    std::shared_ptr<void> tracksOf_;
    QWidget* content_ = nullptr;

    QButtonGroup* models_ = nullptr;
    QRadioButton* modelRows_[3] = {};
    QLabel* description_ = nullptr;
    EnhanceStatusView* enhanceStatus_ = nullptr;
    QPushButton* hearStudio_ = nullptr;
    QLabel* exportNote_ = nullptr;
    QCheckBox* polish_ = nullptr;
    QWidget* strengthRow_ = nullptr;
    QButtonGroup* strengthGroup_ = nullptr;
    QWidget* loudnessRow_ = nullptr;
    QComboBox* loudness_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* notes_ = nullptr;
    QLabel* explanation_ = nullptr;
    QLabel* offNote_ = nullptr;
    QWidget* fastControls_ = nullptr;
    QLabel* amount_ = nullptr;
    QSlider* amountSlider_ = nullptr;
    QWidget* blendWarning_ = nullptr;
    QPushButton* resetAmount_ = nullptr;
    QWidget* fullAmount_ = nullptr;
    QCheckBox* matchLoudness_ = nullptr;
    QGroupBox* trackSection_ = nullptr;
    QComboBox* tracks_ = nullptr;
};

}  // namespace bc::preview
