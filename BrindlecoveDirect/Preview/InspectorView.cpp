/*
 * Builds the inspector column once, then keeps it in step with the session through a single
 * binder. Each section builder creates its widgets and registers getters, setters and visibility
 * rules with that binder. User input goes out through the setters to the session or its player,
 * and their change signals come back to refresh(), so the widgets hold no settings of their own.
 * The constant arrays tie button ids and combo rows to enum values in both directions. Width is
 * handled apart from this: a layout request of the form leads to fitWidth().
 */
#include "BrindlecoveDirect/Preview/InspectorView.h"

#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/EnhanceViews.h"
#include "BrindlecoveDirect/Preview/InspectorPresenter.h"
#include "BrindlecoveDirect/Preview/PolishTexts.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Toolkit/Icons.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Toolkit/WheelGuard.h"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QSlider>
#include <QStandardItemModel>

#include <algorithm>
#include <cmath>

namespace bc::preview {

namespace {

QLabel* caption(const QString& text, QWidget* parent, bool secondary = true) {
    auto* label = new QLabel(text, parent);
    // Without a fixed format QLabel guesses, and text that looks like markup would be rendered
    // instead of shown as written. Polish notes and model texts also pass through here.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.88);
    label->setFont(font);
    // A palette role rather than a fixed colour, so the dimmed text follows the theme.
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// Returns the group box for the caller to place and hands its layout back through `layout`. The
// box owns that layout, so the caller fills it but must not delete it.
QGroupBox* section(const QString& title, QWidget* parent, QVBoxLayout** layout) {
    auto* box = new QGroupBox(title, parent);
    *layout = new QVBoxLayout(box);
    (*layout)->setSpacing(8);
    return box;
}

QString text(std::string_view utf8) { return toolkit::qtText(utf8); }

// The position in each of these arrays is the button id or combo row of that value. Builders,
// getters and setters all index by it, so reordering an array moves the rows with it, while
// changing its length also means changing the literal bounds 3 and 4 in the loops and the size of
// modelRows_.
constexpr SpeechModel::Value kModels[] = {SpeechModel::studio, SpeechModel::enhance, SpeechModel::fast};
constexpr PolishSettings::Strength kStrengths[] = {PolishSettings::Strength::light, PolishSettings::Strength::standard,
                                                   PolishSettings::Strength::strong};
constexpr PolishSettings::Target kTargets[] = {PolishSettings::Target::podcast, PolishSettings::Target::video,
                                               PolishSettings::Target::broadcast, PolishSettings::Target::keepLevel};

}  // namespace

InspectorView::InspectorView(PreviewSession& session, QWidget* parent) : QScrollArea(parent), session_(session) {
    toolkit::installWheelGuard();
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // With no horizontal bar, a row wider than the viewport could not be reached; fitWidth()
    // therefore has to keep the view wide enough.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    content_ = new QWidget(this);
    // The column follows its contents' minimum width (labels may grow).
    content_->installEventFilter(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(14);
    setWidget(content_);

    // The call order is the order of the sections from top to bottom. The stretch after them takes
    // the spare height, so the boxes stay at the top in a tall window.
    buildModelSection(column);
    buildPolishSection(column);
    buildAmountSection(column);
    buildPlaybackSection(column);
    buildTrackSection(column);
    column->addStretch(1);

    // What the column shows: the session's model, polish and recording, the
    // models' availability and download, the player's amount and loudness
    // matching.
    using F = PreviewSession::Field;
    // The session says which fields changed, and only those listed cause a refresh. A rule that
    // starts to read another session field needs that field added here, or its row goes stale.
    connect(&session_, &PreviewSession::changed, this, [this](PreviewSession::Fields fields) {
        if (fields.any({F::activeModel, F::polishSettings, F::polishReports, F::prepared, F::selected, F::isPreparing}))
            refresh();
    });
    connect(&session_.playback(), &playback::PreviewPlayback::changed, this, [this](playback::PreviewPlayback::Field field) {
        if (field == playback::PreviewPlayback::Field::amount || field == playback::PreviewPlayback::Field::matchLoudness) refresh();
    });
    // Download progress changes the status row and may change which models are offered, so any
    // change of it refreshes the whole column.
    connect(&session_.models().downloads(), &models::DownloadState::changed, this, [this] { refresh(); });
    // The texts and visibility have to be set before the first measurement, since fitWidth() reads
    // the minimum width of the rows as they stand.
    refresh();
    // Later changes of the rows reach fitWidth through the form's layout requests.
    fitWidth();
}

void InspectorView::buildModelSection(QVBoxLayout* column) {
    QVBoxLayout* layout = nullptr;
    column->addWidget(section(QStringLiteral("Cleanup model"), content_, &layout));
    models_ = new QButtonGroup(content_);
    for (int i = 0; i < 3; ++i) {
        modelRows_[i] = new QRadioButton(content_);
        // Chosen by click, they leave the keyboard where it was (Space
        // then plays); Tab still reaches them.
        modelRows_[i]->setFocusPolicy(Qt::TabFocus);
        // The id is the index into kModels, which the choice binding below turns back into a
        // model.
        models_->addButton(modelRows_[i], i);
        layout->addWidget(modelRows_[i]);
    }
    description_ = caption(QString(), content_);
    layout->addWidget(description_);
    enhanceStatus_ = new EnhanceStatusView(session_, content_);
    layout->addWidget(enhanceStatus_);
    hearStudio_ = new QPushButton(QStringLiteral("Hear with Studio"), content_);
    // In a dialog, an auto-default button could be pressed by Enter while the focus is elsewhere.
    hearStudio_->setAutoDefault(false);
    layout->addWidget(hearStudio_, 0, Qt::AlignLeft);
    exportNote_ = caption(QString(), content_);
    layout->addWidget(exportNote_);

    binder_.onRefresh([this] {
        for (int i = 0; i < 3; ++i) {
            const QString label = text(session_.models().label(kModels[i]));
            modelRows_[i]->setText(toolkit::menuTitle(label));
            // Screen readers get the label itself, not the form that menuTitle() prepares for the
            // button's text.
            modelRows_[i]->setAccessibleName(label);
            // A model this build does not have is shown, not offered.
            const models::ModelAvailability here = session_.models().availability(kModels[i]);
            modelRows_[i]->setEnabled(here.offered());
            modelRows_[i]->setToolTip(here.offered() ? QString() : text(here.reason));
        }
        // Both texts depend on the active model and on whether Studio is offered, so they are set
        // anew with each refresh and start out empty.
        description_->setText(text(
            models::modelDescription(session_.activeModel(), session_.models().availability(SpeechModel::studio).offered())));
        exportNote_->setText(
            text(exportNote(session_.activeModel(), session_.models().availability(SpeechModel::studio).offered())));
    });
    binder_.choice(
        models_,
        [this] {
            for (int i = 0; i < 3; ++i)
                if (session_.activeModel() == kModels[i]) return i;
            // An active model outside kModels falls back to the first row.
            return 0;
        },
        [this](int id) { session_.chooseModel(kModels[id]); });
    // The status row shows or hides by the download's phase, whichever model is active. Its
    // contents come from its own refresh(), called from this binder because the view is not
    // connected to the signals here.
    binder_.visible(enhanceStatus_,
                    [this] { return showsStatusRow(snapshotOf(session_.models().downloads()).phase); });
    binder_.onRefresh([this] { enhanceStatus_->refresh(); });
    // Offered just when it would add something: Studio is available and is not already the active
    // model. It stays visible but disabled until a recording is prepared.
    binder_.visible(hearStudio_, [this] {
        return session_.activeModel() != SpeechModel::studio &&
               session_.models().availability(SpeechModel::studio).offered();
    });
    binder_.enabled(hearStudio_, [this] { return session_.prepared() != nullptr; });
    // This asks the session to listen to Studio and does not go through chooseModel(), the call
    // the radio buttons make.
    binder_.button(hearStudio_, [this] { session_.listen(Listening::of(SpeechModel::studio)); });
}

// Creates all rows for both states of the switch. Which of them show is decided in bindPolish(),
// which runs last because its rules use the widgets made here.
void InspectorView::buildPolishSection(QVBoxLayout* column) {
    QVBoxLayout* layout = nullptr;
    column->addWidget(section(QStringLiteral("Voice polish"), content_, &layout));
    polish_ = new QCheckBox(QStringLiteral("Clearer, steadier, louder voice"), content_);
    layout->addWidget(polish_);
    layout->addWidget(buildStrengthRow());
    layout->addWidget(buildLoudnessRow());
    // Not secondary: the measured figures keep the normal text colour and get a heavier weight, to
    // stand out from the captions below.
    summary_ = caption(QString(), content_, false);
    QFont summaryFont = summary_->font();
    summaryFont.setWeight(QFont::Medium);
    summary_->setFont(summaryFont);
    notes_ = caption(QString(), content_);
    explanation_ = caption(QStringLiteral("Balances tone for clarity, softens harsh “s” sounds, evens out loud and "
                                          "quiet words, then sets the loudness without clipping (true peak below "
                                          "−1 dB). The same polish is used for preview and export."),
                           content_);
    offNote_ = caption(QStringLiteral("Off: you hear and export the cleaned audio at its natural level."), content_);
    for (QWidget* widget : {static_cast<QWidget*>(summary_), static_cast<QWidget*>(notes_),
                            static_cast<QWidget*>(explanation_), static_cast<QWidget*>(offNote_)})
        layout->addWidget(widget);
    bindPolish();
}

QWidget* InspectorView::buildStrengthRow() {
    strengthRow_ = new QWidget(content_);
    auto* strengths = new QHBoxLayout(strengthRow_);
    strengths->setContentsMargins(0, 0, 0, 0);
    strengths->setSpacing(0);
    strengthGroup_ = new QButtonGroup(strengthRow_);
    for (int i = 0; i < 3; ++i) {
        auto* button = new QPushButton(text(strengthTitle(kStrengths[i])), strengthRow_);
        // Fusion asks 80 pixels of every text button; three of them would
        // not fit the column, so they may shrink to their text.
        button->setMinimumWidth(button->fontMetrics().horizontalAdvance(button->text()) + 20);
        button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setFocusPolicy(Qt::TabFocus);
        // Read alone, a title such as "Light" would not say what it sets, so the accessible name
        // carries the prefix.
        button->setAccessibleName(QStringLiteral("Strength: ") + text(strengthTitle(kStrengths[i])));
        strengthGroup_->addButton(button, i);
        strengths->addWidget(button);
    }
    return strengthRow_;
}

QWidget* InspectorView::buildLoudnessRow() {
    loudnessRow_ = new QWidget(content_);
    // The title stands above the pop-up: beside it the longest target
    // would not fit the column.
    auto* loudnessLayout = new QVBoxLayout(loudnessRow_);
    loudnessLayout->setContentsMargins(0, 0, 0, 0);
    loudnessLayout->setSpacing(4);
    auto* loudnessTitle = new QLabel(QStringLiteral("Loudness"), loudnessRow_);
    loudness_ = new QComboBox(loudnessRow_);
    // Rows are added in the order of kTargets, so the combo's index can be used directly as the
    // array's index.
    for (PolishSettings::Target target : kTargets) loudness_->addItem(text(loudnessTargetLabel(target)));
    loudness_->setAccessibleName(QStringLiteral("Loudness"));
    loudness_->setToolTip(
        QStringLiteral("Measured per ITU-R BS.1770. Mono files are measured as if played on both speakers."));
    loudnessTitle->setBuddy(loudness_);
    loudnessLayout->addWidget(loudnessTitle);
    loudnessLayout->addWidget(loudness_);
    return loudnessRow_;
}

// Strength and target are set separately: each setter passes its own value and std::nullopt for
// the other. The last rule derives the visible rows from two flags, polish on and session
// preparing.
void InspectorView::bindPolish() {
    binder_.toggle(polish_, [this] { return session_.polishSettings().enabled; },
                   [this](bool on) { session_.setPolishEnabled(on); });
    binder_.choice(
        strengthGroup_,
        [this] {
            for (int i = 0; i < 3; ++i)
                if (session_.polishSettings().strength == kStrengths[i]) return i;
            // Index 1 is the standard strength, used if the session's value is not in the array.
            return 1;
        },
        [this](int id) { session_.setPolish(kStrengths[id], std::nullopt); });
    binder_.combo(
        loudness_,
        [this] {
            for (int i = 0; i < 4; ++i)
                if (session_.polishSettings().target == kTargets[i]) return i;
            return 0;
        },
        [this](int index) {
            // A combo box reports -1 when no row is current, which must not reach the array.
            if (index >= 0 && index < 4) session_.setPolish(std::nullopt, kTargets[index]);
        });
    binder_.onRefresh([this] {
        const bool on = session_.polishSettings().enabled;
        const bool busy = session_.isPreparing();
        // The switch and both rows are locked during preparation, so no further change can be made
        // here until the current one has finished.
        polish_->setEnabled(!busy);
        strengthRow_->setVisible(on);
        strengthRow_->setEnabled(!busy);
        loudnessRow_->setVisible(on);
        loudnessRow_->setEnabled(!busy);
        // With polish off, the report is left empty even if the session has one, so the summary
        // and notes disappear together with the controls.
        const auto report = on ? session_.activePolishReport() : std::nullopt;
        // While new settings are computed the figures shown would be the
        // old settings': the summary says they are being measured instead.
        const bool measuring = on && busy;
        // With polish on there are three cases: preparing shows the measuring text and no notes, a
        // finished report shows its figures and any notes, and neither of these hides both labels.
        summary_->setVisible(report.has_value() || measuring);
        notes_->setVisible(report.has_value() && !measuring && !report->notes.empty());
        if (measuring) {
            summary_->setText(QStringLiteral("Measuring with these settings…"));
        } else if (report) {
            // The figures are a line of their own here, hence the capitalised form of the silence
            // text.
            summary_->setText(text(polishFigures(*report, true)));
            QStringList notes;
            for (const std::string& note : report->notes) notes << text(note);
            notes_->setText(notes.join(QLatin1Char('\n')));
        }
        explanation_->setVisible(on);
        offNote_->setVisible(!on);
    });
}

// Builds two alternative bodies in one box and shows exactly one of them: the slider for the fast
// model, the fixed 100% for the others.
void InspectorView::buildAmountSection(QVBoxLayout* column) {
    QVBoxLayout* layout = nullptr;
    column->addWidget(section(QStringLiteral("Cleanup"), content_, &layout));
    layout->addWidget(buildFastControls());
    layout->addWidget(buildFullAmount());

    // The slider counts in thousandths because it holds integers: an amount of 0.25 stands at 250,
    // and 250 gives 0.25 back. Rounding rather than truncating keeps a product just under a whole
    // step from landing one step lower.
    binder_.slider(
        amountSlider_, [this] { return static_cast<int>(std::lround(session_.playback().amount() * 1000.0f)); },
        [this](int value) { session_.playback().setAmount(static_cast<float>(value) / 1000.0f); });
    binder_.button(resetAmount_, [this] { session_.playback().setAmount(1.0f); });
    binder_.onRefresh([this] {
        const bool isFast = session_.activeModel() == SpeechModel::fast;
        const float amount = session_.playback().amount();
        fastControls_->setVisible(isFast);
        fullAmount_->setVisible(!isFast);
        amount_->setText(text(amountText(amount)));
        // Comparing with 1.0 exactly works because the slider's end, 1000 / 1000, gives exactly 1.
        // At 999 the label reads 99%, the warning shows and the reset button is enabled.
        blendWarning_->setVisible(amount < 1.0f);
        resetAmount_->setEnabled(amount != 1.0f);
    });
}

// Only creates the widgets. The amount label stays empty and the slider unset until the bindings
// made in buildAmountSection() are refreshed, so this has to run before them.
QWidget* InspectorView::buildFastControls() {
    fastControls_ = new QWidget(content_);
    auto* fast = new QVBoxLayout(fastControls_);
    fast->setContentsMargins(0, 0, 0, 0);
    auto* amountRow = new QHBoxLayout;
    amountRow->addWidget(new QLabel(QStringLiteral("Amount"), fastControls_));
    amountRow->addStretch(1);
    amount_ = new QLabel(fastControls_);
    amount_->setForegroundRole(QPalette::PlaceholderText);
    amountRow->addWidget(amount_);
    fast->addLayout(amountRow);
    amountSlider_ = new QSlider(Qt::Horizontal, fastControls_);
    // In thousandths, an arrow key moves by 10, which is 1%, and a page step by 100, which is 10%.
    amountSlider_->setRange(0, 1000);
    amountSlider_->setSingleStep(10);
    amountSlider_->setPageStep(100);
    amountSlider_->setAccessibleName(QStringLiteral("Cleanup amount"));
    fast->addWidget(amountSlider_);
    fast->addWidget(caption(QStringLiteral("100% uses the fully enhanced audio. The same amount is used on export."),
                            fastControls_));
    blendWarning_ = new QWidget(fastControls_);
    auto* warning = new QHBoxLayout(blendWarning_);
    warning->setContentsMargins(0, 0, 0, 0);
    auto* warningIcon = new QLabel(blendWarning_);
    warningIcon->setPixmap(toolkit::symbolIcon("exclamationmark.triangle").pixmap(14, 14));
    warning->addWidget(warningIcon, 0, Qt::AlignTop);
    // The stretch of 1 gives the wrapping text the width left beside the icon.
    warning->addWidget(caption(QStringLiteral("Below 100% blends the original recording back in, which can bring "
                                              "noise back."),
                               blendWarning_),
                       1);
    fast->addWidget(blendWarning_);
    resetAmount_ = new QPushButton(QStringLiteral("Reset to 100%"), fastControls_);
    resetAmount_->setAutoDefault(false);
    fast->addWidget(resetAmount_, 0, Qt::AlignLeft);
    return fastControls_;
}

// The 100% here is fixed text and is not bound to the player's amount, which keeps its value while
// this body is shown.
QWidget* InspectorView::buildFullAmount() {
    fullAmount_ = new QWidget(content_);
    auto* full = new QVBoxLayout(fullAmount_);
    full->setContentsMargins(0, 0, 0, 0);
    auto* fullRow = new QHBoxLayout;
    fullRow->addWidget(new QLabel(QStringLiteral("Amount"), fullAmount_));
    fullRow->addStretch(1);
    fullRow->addWidget(new QLabel(QStringLiteral("100%"), fullAmount_));
    full->addLayout(fullRow);
    full->addWidget(caption(QStringLiteral("Studio rebuilds the voice, so it always applies fully: blending the "
                                           "original back in would sound phasey. For a partial cleanup, use Fast."),
                            fullAmount_));
    return fullAmount_;
}

void InspectorView::buildPlaybackSection(QVBoxLayout* column) {
    QVBoxLayout* layout = nullptr;
    column->addWidget(section(QStringLiteral("Playback"), content_, &layout));
    matchLoudness_ = new QCheckBox(QStringLiteral("Match loudness"), content_);
    layout->addWidget(matchLoudness_);
    layout->addWidget(caption(QStringLiteral("Comparison only. Export gain is unchanged."), content_));
    // The toggle writes to the player, not the session; the player's matchLoudness signal then
    // brings the refresh.
    binder_.toggle(matchLoudness_, [this] { return session_.playback().matchLoudness(); },
                   [this](bool on) { session_.playback().setMatchLoudness(on); });
}

// The picker lists the prepared recording's tracks, and choosing one selects the same recording
// again with another track id. The section is hidden with fewer than two tracks, as there is
// nothing to choose.
void InspectorView::buildTrackSection(QVBoxLayout* column) {
    QVBoxLayout* layout = nullptr;
    trackSection_ = section(QStringLiteral("Audio track"), content_, &layout);
    column->addWidget(trackSection_);
    auto* trackRow = new QHBoxLayout;
    auto* trackTitle = new QLabel(QStringLiteral("Clean"), trackSection_);
    tracks_ = new QComboBox(trackSection_);
    tracks_->setAccessibleName(QStringLiteral("Clean"));
    trackTitle->setBuddy(tracks_);
    trackRow->addWidget(trackTitle);
    trackRow->addWidget(tracks_, 1);
    layout->addLayout(trackRow);
    layout->addWidget(caption(QStringLiteral("Other audio tracks stay unchanged in supported video exports."),
                              trackSection_));
    // The combo binding below gives an index into the rows that this rule fills, so the two must
    // work from the same track list.
    binder_.onRefresh([this] { fillTracks(); });
    binder_.visible(trackSection_, [this] {
        return session_.prepared() && session_.prepared()->info().audioTracks.size() >= 2;
    });
    binder_.combo(
        tracks_,
        [this] {
            const auto& prepared = session_.prepared();
            if (!prepared) return -1;
            const auto& list = prepared->info().audioTracks;
            // Tracks are matched by id, since an id need not equal its position in the list.
            // Without a match, -1 leaves the combo with no current row.
            for (std::size_t i = 0; i < list.size(); ++i)
                if (list[i].id == prepared->trackID()) return static_cast<int>(i);
            return -1;
        },
        [this](int index) {
            const auto& prepared = session_.prepared();
            if (!prepared || !session_.selected() || index < 0) return;
            const auto& list = prepared->info().audioTracks;
            // The index comes from the widget, so it is checked against the list as it is now.
            // Unsupported tracks are refused here as well as being disabled in the list.
            if (static_cast<std::size_t>(index) >= list.size() || !trackSelectable(list[index])) return;
            // Re-picking the prepared track must not prepare it again.
            if (list[index].id == prepared->trackID()) return;
            session_.select(*session_.selected(), list[index].id);
        });
}

// Rebuilds the rows only when the prepared recording is a different object, so a refresh for a
// moved slider leaves the list alone. tracksOf_ shares ownership, which means the old object
// cannot be freed and its address reused for a new one, making the comparison wrong.
void InspectorView::fillTracks() {
    const auto& prepared = session_.prepared();
    if (prepared == tracksOf_) return;
    tracksOf_ = prepared;
    // Clearing and filling change the current row, and those signals must not be taken for a
    // choice by the user.
    const QSignalBlocker blocker(tracks_);
    tracks_->clear();
    if (!prepared) return;
    for (const MediaTrack& track : prepared->info().audioTracks) {
        tracks_->addItem(toolkit::oneLine(text(trackRowText(track))));
        if (!trackSelectable(track)) {
            auto* items = qobject_cast<QStandardItemModel*>(tracks_->model());
            // The row just added is the last one, hence count() - 1. The cast succeeds for the
            // model a QComboBox creates by itself; with another model the row would stay enabled.
            if (items) items->item(tracks_->count() - 1)->setEnabled(false);
        }
    }
}

void InspectorView::refresh() { binder_.refresh(); }

void InspectorView::fitWidth() {
    // The form is kFormWidth wide, or as wide as its widest row needs; the
    // scroll bar gets room of its own beside it instead of covering the
    // form's right edge.
    const int form = std::max(kFormWidth, content_->minimumSizeHint().width());
    // The bar's room is reserved whether or not it is showing, so the column does not change width
    // when it appears. A form of 280 with a 16 pixel bar and no frame gives 296.
    const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    const int width = form + bar + 2 * frameWidth();
    // Setting the width can cause further layout work, so it is left out when nothing would
    // change. The minimum is compared too, because a width that already matches may not be fixed
    // yet.
    if (width != this->width() || minimumWidth() != width) setFixedWidth(width);
}

// Watches the form for layout requests, which Qt posts when a row's size hint or visibility
// changes. The event is passed on, not consumed, because QScrollArea filters its widget's events
// itself to follow its size.
bool InspectorView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == content_ && event->type() == QEvent::LayoutRequest) fitWidth();
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace bc::preview
