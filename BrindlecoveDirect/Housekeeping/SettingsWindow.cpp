/*
 * Builds the settings form and keeps it in step with the stored preferences and the live state of
 * the session, the export desk, Housekeeping and the model download. The build methods create the
 * rows and register callbacks with binder_: some read a value for a control, others write the
 * user's choice back. Change signals from those objects lead to binder_.refresh(), which brings
 * the rows up to date and then fits the window's height. Releasing the cache and removing Enhance
 * pass through an alert, and the busy state is tested again once the user has answered. Position
 * and initial size are settled on the first show only.
 */
#include "BrindlecoveDirect/Housekeeping/SettingsWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "BrindlecoveDirect/Export/ExportChoiceRows.h"
#include "BrindlecoveDirect/Export/ExportChoiceTexts.h"
#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Housekeeping/Housekeeping.h"
#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Models/ModelTexts.h"
#include "BrindlecoveDirect/Preview/PolishTexts.h"
#include "BrindlecoveDirect/Preview/PreviewPreferences.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Sheets/SheetWidgets.h"
#include "BrindlecoveDirect/Toolkit/Panels.h"
#include "BrindlecoveDirect/Toolkit/PreferenceKeys.h"
#include "Processing/ExportQueue/ExportQueue.h"
#include "platform/concurrency/TaskHandle.h"
#include "platform/desktop/Preferences.h"
#include "platform/text/Format.h"

namespace bc::housekeeping {

namespace {

// The stored keys (each part's own), with the defaults shown while a key is
// absent.
namespace keys = toolkit::preference_keys;

// An absent key gives the fallback and writes nothing, so a default stays unstored until the user
// changes the control. The fallbacks are given at the call sites, and a key read in two places
// needs the same one in both, as idleModelUnload has in buildBehaviour and buildHousekeeping.
bool storedBool(const Preferences& preferences, std::string_view key, bool fallback) {
    return preferences.boolValue(key).value_or(fallback);
}

// Returns its own string, so the result does not depend on the lifetime of the fallback view. The
// text is not checked here; callers turn an unknown value into index -1, which leaves the combo
// box without a selection.
std::string storedText(const Preferences& preferences, std::string_view key, std::string_view fallback) {
    return preferences.text(key).value_or(std::string(fallback));
}

QLabel* sectionTitle(const QString& title, QWidget* parent) {
    auto* label = new QLabel(title, parent);
    label->setTextFormat(Qt::PlainText);
    QFont bold = label->font();
    bold.setWeight(QFont::DemiBold);
    label->setFont(bold);
    return label;
}

}  // namespace

// Any one of the three is enough: a batch still being added counts as busy even while the queue
// has no pending work. The removal row uses this to disable its button, and both alerts ask it
// again after the answer, because work can start while an alert is open.
bool busyForHousekeeping(const exporting::ExportDesk& desk, const preview::PreviewSession& session) {
    return desk.queue().hasPendingWork() || session.isPreparing() || desk.isAddingBatch();
}

// Qt::Window keeps this a separate window even when it has a parent. The session, desk,
// housekeeping, preferences and executor are held by reference and must outlive it. The order of
// the body matters: rows first, then the sizing callback, then the signal connections, and a first
// refresh at the end that fills everything in.
SettingsWindow::SettingsWindow(preview::PreviewSession& session, exporting::ExportDesk& desk, Housekeeping& housekeeping,
                               Preferences& preferences, MainExecutor& executor, SettingsHooks hooks, QWidget* parent)
    : QWidget(parent, Qt::Window), session_(session), desk_(desk), housekeeping_(housekeeping),
      preferences_(preferences), executor_(executor), hooks_(std::move(hooks)) {
    setWindowTitle(QStringLiteral("Settings"));
    setAccessibleName(QStringLiteral("Settings"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    // The form scrolls when the screen is shorter than it; the Close button
    // stays in view under it.
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport, which lets captions wrap instead of running
    // past the edge; the horizontal bar is switched off to match.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Keeps the scroll area itself out of the Tab order, so that focus goes from control to
    // control.
    scroll_->setFocusPolicy(Qt::NoFocus);
    content_ = new QWidget(scroll_);
    auto* padded = new QVBoxLayout(content_);
    padded->setContentsMargins(24, 24, 24, 12);
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    padded->addLayout(form);
    padded->addStretch(1);
    scroll_->setWidget(content_);
    outer->addWidget(scroll_, 1);
    // The padded form is 440 wide; the scroll bar gets room of its own, so
    // captions wrap the same with and without it.
    const int bar = scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_->verticalScrollBar());
    // 48 is the left and right padding of 24 each, so the content gets 488. With a scroll bar 16
    // wide the window is 504. The same 440 + 48 is used wherever the height is measured, and these
    // places have to change together.
    setFixedWidth(440 + 48 + bar);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    // The Enhance block leads where this build offers Enhance; otherwise it
    // follows the settings the build uses.
    const bool enhanceOffered = session_.models().availability(SpeechModel::enhance).offered();
    if (enhanceOffered) buildEnhance(form);
    buildDefaultModel(form);
    buildPolishDefaults(form);
    buildExportDefaults(form);
    buildBehaviour(form);
    buildHousekeeping(form);
    if (!enhanceOffered) buildEnhance(form);
    buildClosing(outer);
    // Has to come after the build calls, because findChildren reaches only buttons that exist by
    // now, including the Close button and any that the Enhance status view brought along.
    for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(false);
    // Last, once every row has its visibility and text: wrapped captions
    // need their height at the form's real width (the size hint alone is
    // taken at the unwrapped width and clips them); the window is as tall
    // as the form, up to what the screen has.
    binder_.onRefresh([this] {
        // At the width the form has beside a scroll bar: no narrower.
        content_->setMinimumHeight(content_->layout()->totalHeightForWidth(440 + 48));
        // Runs after the minimum height is set, so that the content and the window are measured
        // from the same rows. Rows that appear or vanish on a refresh change the wanted height
        // here.
        fitToScreen();
    });

    // One signal rereads all bound rows, so a row that depends on another row's key follows it:
    // the Clear Recents button, for instance, is enabled by the key behind the recents check box.
    connect(&preferences_, &Preferences::changed, this, [this] { binder_.refresh(); });
    // Besides the stored settings: what decides whether housekeeping may run
    // now, the export desk's Opus quality, the notification error and the
    // Enhance download.
    connect(&session_, &preview::PreviewSession::changed, this, [this](preview::PreviewSession::Fields fields) {
        if (fields.any({preview::PreviewSession::Field::isPreparing, preview::PreviewSession::Field::prepared})) binder_.refresh();
    });
    connect(&desk_, &exporting::ExportDesk::changed, this, [this](exporting::ExportDesk::Fields fields) {
        // The Opus row reads its value from the desk and not from the preferences, so it needs
        // this signal to notice a change made elsewhere. isAddingBatch is here because it is part
        // of the busy test.
        if (fields.any({exporting::ExportDesk::Field::isAddingBatch, exporting::ExportDesk::Field::opusQuality})) binder_.refresh();
    });
    connect(&housekeeping_, &Housekeeping::changed, this, [this](Housekeeping::Fields fields) {
        if (fields.has(Housekeeping::Field::notificationError)) binder_.refresh();
    });
    // Unfiltered, since pending work decides whether the release and removal buttons are enabled.
    connect(&desk_.queue(), &ExportQueue::changed, this, [this] { binder_.refresh(); });
    connect(&session_.models().downloads(), &models::DownloadState::changed, this, [this] { binder_.refresh(); });
    binder_.refresh();
}

// The height at which nothing has to scroll: the form wrapped at 488 plus the closing row. Item 1
// of the outer layout is that row because the constructor adds the scroll area first and
// buildClosing adds its row second; another item put between them would be measured in its place.
// The outer margins and spacing are zero, so the sum is complete.
int SettingsWindow::wantedHeight() const {
    const int form = content_->layout()->totalHeightForWidth(440 + 48);
    return form + layout()->itemAt(1)->sizeHint().height();
}

// Picks the wanted height, cut to the room on the screen but not below kLeastHeight, which wins
// even on a shorter screen. If 900 is wanted, the room is 700 and kLeastHeight is smaller than
// that, the window becomes 700 high and the form scrolls. Without a screen the wanted height
// stands in for the room.
void SettingsWindow::fitToScreen() {
    const QScreen* where = screen();
    const int room = where ? where->availableGeometry().height() - kFrameAllowance : wantedHeight();
    const int height = std::max(kLeastHeight, std::min(wantedHeight(), room));
    setMinimumHeight(std::min(height, kLeastHeight));
    // The limit is the wanted height even when the screen allows less, so the window can be drawn
    // taller later, though not past the end of the form.
    setMaximumHeight(std::max(height, wantedHeight()));
    // Once the window has been placed, a refresh adjusts only the limits, so a height chosen by
    // the user is kept as long as it fits them.
    if (!placed_) resize(width(), height);
}

void SettingsWindow::placeOverMainWindow() {
    // Over the main window, as its dialogs are: centred on it, kept on its
    // screen.
    const QWidget* anchor = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    // With no parent, the main window is looked for among the visible top-level widgets by its
    // object name. If there is none, anchor stays null and the window is centred on its own screen
    // instead.
    if (anchor == nullptr)
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top != this && top->objectName() == QStringLiteral("mainWindow") && top->isVisible()) anchor = top;
    const QScreen* where = anchor != nullptr ? anchor->screen() : screen();
    if (where == nullptr) return;
    const QRect room = where->availableGeometry();
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(anchor != nullptr ? anchor->frameGeometry().center() : room.center());
    // The lower bound is applied last, so a window taller than the room keeps its top edge, and
    // with it the title bar, on the screen and runs over at the bottom.
    frame.moveTop(std::max(room.top(), std::min(frame.top(), room.bottom() - frame.height() - kFrameAllowance / 2)));
    // Works as for the top edge. On a screen spanning 0 to 1919 a window 504 wide can start at
    // 1415 at most, so a centred left edge of 1600 is moved back to 1415.
    frame.moveLeft(std::max(room.left(), std::min(frame.left(), room.right() - frame.width())));
    move(frame.topLeft());
}

// The first show sizes and places the window; later shows leave it where the user put it.
// fitToScreen() must run before placed_ is set, or it would skip the resize, and before placing,
// which centres the window by its current size.
void SettingsWindow::showEvent(QShowEvent* event) {
    if (!placed_) {
        fitToScreen();
        placeOverMainWindow();
        placed_ = true;
    }
    QWidget::showEvent(event);
}

// Creates the rows whatever the download's state; bindEnhanceRows() then decides which of them are
// seen. The status view comes from a hook that may be unset, in which case that row is left out.
void SettingsWindow::buildEnhance(QFormLayout* form) {
    auto* enhanceTitle = sectionTitle(QStringLiteral("Enhance (optional download)"), this);
    form->addRow(enhanceTitle);
    // No download is offered by a build that has nothing to download.
    binder_.onRefresh([this, enhanceTitle] {
        enhanceTitle->setText(session_.models().availability(SpeechModel::enhance).offered()
                                  ? QStringLiteral("Enhance (optional download)")
                                  : QStringLiteral("Enhance (not in this build)"));
    });
    form->addRow(sheets::captionLabel(QStringLiteral("For recordings with light noise: removes it and makes the voice clearer "
                                             "and fuller. It can occasionally change a word."),
                              this));
    if (hooks_.enhanceStatusView) form->addRow(hooks_.enhanceStatusView(this));
    installedSize_ = new QLabel(this);
    installedSize_->setTextFormat(Qt::PlainText);
    auto* installedRowLabel = new QLabel(QStringLiteral("On this computer"), this);
    form->addRow(installedRowLabel, installedSize_);
    removeEnhance_ = new QPushButton(QStringLiteral("Remove Enhance…"), this);
    deletePartial_ = new QPushButton(QStringLiteral("Delete Partial Download"), this);
    form->addRow(removeEnhance_);
    form->addRow(deletePartial_);
    bindEnhanceRows(installedRowLabel);
}

void SettingsWindow::bindEnhanceRows(QLabel* installedRowLabel) {
    // The rows by the download's phase.
    binder_.onRefresh([this, installedRowLabel] {
        // An installed model shows its size and the Remove button, a paused download shows only
        // Delete Partial Download, and in other phases all of these rows are hidden.
        const auto phase = session_.models().downloads().phase().kind;
        const bool installed = phase == models::DownloadState::Phase::Kind::installed;
        installedRowLabel->setVisible(installed);
        installedSize_->setVisible(installed);
        removeEnhance_->setVisible(installed);
        // The size is asked for only while the model is installed and the hook is set; otherwise
        // the label keeps its former text, which is hidden unless the model is installed.
        if (installed && hooks_.installedSize) installedSize_->setText(sheets::text(formatByteCount(hooks_.installedSize())));
        const bool busy = busyForHousekeeping(desk_, session_);
        removeEnhance_->setEnabled(!busy);
        removeEnhance_->setToolTip(busy ? QStringLiteral("Wait for the current cleaning or exports to finish.")
                                        : QString());
        deletePartial_->setVisible(phase == models::DownloadState::Phase::Kind::paused);
    });
    // Removal asks first through confirmRemoval(); the partial download below is discarded without
    // a question.
    binder_.button(removeEnhance_, [this] { confirmRemoval(); });
    binder_.button(deletePartial_, [this] {
        // Pausing first, then the discard: the task waits for the run to end.
        session_.models().downloads().pause();
        spawn(executor_, session_.models().downloads().discardDownload());
    });
}

// Rows are added in the order of allCases(), and the reader below uses the enum value itself as
// the row index. The enum values therefore have to run 0, 1, 2 in that same order, or the box
// would show a different model from the one stored.
void SettingsWindow::buildDefaultModel(QFormLayout* form) {
    defaultModel_ = new QComboBox(this);
    for (auto value : SpeechModel::allCases()) defaultModel_->addItem(sheets::text(models::modelLabel(value)));
    form->addRow(QStringLiteral("Default cleanup model"), defaultModel_);
    defaultModel_->setAccessibleName(QStringLiteral("Default cleanup model"));
    auto* defaultModelNote = sheets::captionLabel({}, this);
    form->addRow(defaultModelNote);
    binder_.onRefresh([this, defaultModelNote] {
        exporting::markModelChoices(defaultModel_, session_.models());
        // Studio is praised only where this build has it.
        defaultModelNote->setText(session_.models().availability(SpeechModel::studio).offered()
                                      ? QStringLiteral("Used when you open Brindlecove. Studio gives the best sound; "
                                                       "you can compare the models on any recording.")
                                      : QStringLiteral("Used when you open Brindlecove; you can compare the models "
                                                       "on any recording."));
    });
    binder_.combo(defaultModel_,
                  [this] {
                      // Nothing stored: the model start-up really takes (Studio
                      // only where this build has it).
                      const std::string builtIn = session_.models().availability(SpeechModel::studio).offered()
                                                      ? std::string("studio")
                                                      : std::string(session_.models().fallback().rawValue());
                      const auto model =
                          SpeechModel::fromRawValue(storedText(preferences_, keys::defaultCleanupModel, builtIn));
                      // A stored name that is no known model gives -1: the box shows no selection,
                      // and the stored text is left alone until the user picks a row.
                      return model ? static_cast<int>(static_cast<SpeechModel::Value>(*model)) : -1;
                  },
                  [this](int index) {
                      // Guards the array access below. An empty selection is reported as -1 and
                      // must not be stored; the 3 has to follow the number of models.
                      if (index < 0 || index >= 3) return;
                      const SpeechModel chosen = SpeechModel::allCases()[index];
                      preferences_.setText(keys::defaultCleanupModel, chosen.rawValue());
                      // With a recording prepared the choice waits for the next start.
                      if (!session_.prepared()) session_.chooseModel(chosen);
                  });
}

// Rows follow the order of kAllPolishStrengths and kAllPolishTargets, and the writers index the
// same arrays. Until something is stored the controls show polish on, "standard" strength and the
// "podcast" target.
void SettingsWindow::buildPolishDefaults(QFormLayout* form) {
    polishOn_ = new QCheckBox(QStringLiteral("Voice polish by default"), this);
    form->addRow(polishOn_);
    strength_ = new QComboBox(this);
    for (auto strength : kAllPolishStrengths) strength_->addItem(sheets::text(preview::strengthTitle(strength)));
    strength_->setAccessibleName(QStringLiteral("Polish strength"));
    form->addRow(QStringLiteral("Polish strength"), strength_);
    target_ = new QComboBox(this);
    for (auto target : kAllPolishTargets) target_->addItem(sheets::text(preview::loudnessTargetLabel(target)));
    target_->setAccessibleName(QStringLiteral("Loudness target"));
    form->addRow(QStringLiteral("Loudness target"), target_);

    binder_.toggle(polishOn_, [this] { return storedBool(preferences_, keys::polishEnabled, true); },
                   [this](bool on) { preferences_.setBool(keys::polishEnabled, on); });
    binder_.combo(strength_,
                  [this] {
                      const auto strength = polishStrengthFromRaw(storedText(preferences_, keys::polishStrength, "standard"));
                      // The strength goes through strengthIndex() to find its row, while the
                      // target further down is cast directly, so the target's enum values must
                      // match the order of its array.
                      return strength ? strengthIndex(*strength) : -1;
                  },
                  [this](int index) {
                      if (index >= 0 && index < 3)
                          preferences_.setText(keys::polishStrength, rawValue(kAllPolishStrengths[index]));
                  });
    binder_.combo(target_,
                  [this] {
                      const auto target = polishTargetFromRaw(storedText(preferences_, keys::polishTarget, "podcast"));
                      return target ? static_cast<int>(*target) : -1;
                  },
                  [this](int index) {
                      // Four targets against three strengths above: each bound belongs to its own
                      // array and has to change with it.
                      if (index >= 0 && index < 4)
                          preferences_.setText(keys::polishTarget, rawValue(kAllPolishTargets[index]));
                  });
}

// The two rows keep their values in different places. The format is read from the preferences, and
// a choice is written there and also handed to the desk; the Opus quality is both read from and
// written to the desk alone.
void SettingsWindow::buildExportDefaults(QFormLayout* form) {
    format_ = new QComboBox(this);
    for (const exporting::AudioFormatChoice& choice : exporting::audioFormatChoices()) format_->addItem(sheets::text(choice.label));
    format_->setAccessibleName(QStringLiteral("Default audio format"));
    form->addRow(QStringLiteral("Default audio format"), format_);
    opusQuality_ = new QComboBox(this);
    for (OpusQuality quality : kOpusQualityAllCases)
        opusQuality_->addItem(sheets::text(exporting::opusQualityLabel(quality, std::nullopt)));
    opusQuality_->setAccessibleName(QStringLiteral("Opus quality"));
    form->addRow(QStringLiteral("Opus quality"), opusQuality_);

    binder_.combo(format_,
                  [this] {
                      // A stored value outside the four shows no row and stays stored.
                      const auto index = exporting::audioFormatIndex(storedText(preferences_, keys::audioFormat, "wav"));
                      return index ? static_cast<int>(*index) : -1;
                  },
                  [this](int index) {
                      if (index < 0 || index >= static_cast<int>(exporting::audioFormatChoices().size())) return;
                      const std::string value{exporting::audioFormatChoices()[index].value};
                      preferences_.setText(keys::audioFormat, value);
                      // Storing the value does not by itself reach the desk in this code, so the
                      // desk is told as well and takes the new format without a restart.
                      desk_.setAudioFormat(value);
                  });
    binder_.combo(opusQuality_, [this] { return static_cast<int>(desk_.opusQuality()); },
                  [this](int index) {
                      if (index >= 0 && index < static_cast<int>(kOpusQualityAllCases.size()))
                          desk_.setOpusQuality(kOpusQualityAllCases[index]);
                  });
}

// The four check boxes store their value first and then, where something has to happen at once,
// tell the object concerned. The defaults are on for recents and idle unloading, off for revealing
// exports and for notifications.
void SettingsWindow::buildBehaviour(QFormLayout* form) {
    remember_ = new QCheckBox(QStringLiteral("Remember recent recordings"), this);
    autoRelease_ = new QCheckBox(QStringLiteral("Unload model after two idle minutes"), this);
    reveal_ = new QCheckBox(QStringLiteral("Reveal completed exports in the file manager"), this);
    notify_ = new QCheckBox(QStringLiteral("Notify when the export queue finishes"), this);
    form->addRow(remember_);
    form->addRow(autoRelease_);
    form->addRow(reveal_);
    form->addRow(notify_);
    notificationError_ = sheets::captionLabel({}, this);
    form->addRow(notificationError_);
    auto* processing = new QLabel(QStringLiteral("On this computer, offline"), this);
    processing->setTextFormat(Qt::PlainText);
    form->addRow(QStringLiteral("Processing"), processing);

    binder_.toggle(remember_, [this] { return storedBool(preferences_, keys::rememberRecents, true); },
                   [this](bool on) {
                       preferences_.setBool(keys::rememberRecents, on);
                       // Switching this off also clears the list that already exists; switching it
                       // on again does not bring the old entries back.
                       if (!on) session_.clearRecents();
                   });
    binder_.toggle(autoRelease_, [this] { return storedBool(preferences_, keys::idleModelUnload, true); },
                   [this](bool on) {
                       preferences_.setBool(keys::idleModelUnload, on);
                       // Called after the new value is stored, so that Housekeeping finds the new
                       // setting if it reads the preferences.
                       housekeeping_.idleUnloadChanged();
                   });
    binder_.toggle(reveal_, [this] { return storedBool(preferences_, keys::revealAfterExport, false); },
                   [this](bool on) { preferences_.setBool(keys::revealAfterExport, on); });
    binder_.toggle(notify_, [this] { return storedBool(preferences_, keys::notifyWhenFinished, false); },
                   [this](bool on) {
                       preferences_.setBool(keys::notifyWhenFinished, on);
                       // A refusal writes false back; that write is no user change
                       // and starts nothing.
                       spawn(executor_, housekeeping_.setNotifyWhenFinished(on));
                   });
    binder_.onRefresh([this] {
        // The caption takes up a row only while there is an error; the constructor's
        // notificationError connection brings changes here.
        const auto& error = housekeeping_.notificationError();
        notificationError_->setVisible(error.has_value());
        notificationError_->setText(error ? sheets::text(*error) : QString());
    });
}

void SettingsWindow::buildHousekeeping(QFormLayout* form) {
    // In button text a single & marks a shortcut letter, so it is doubled to show one. The
    // accessible name is read as it stands and needs just one.
    privacy_ = new QPushButton(QStringLiteral("Privacy && Terms…"), this);
    privacy_->setAccessibleName(QStringLiteral("Privacy & Terms…"));
    form->addRow(privacy_);
    releaseCache_ = new QPushButton(QStringLiteral("Release Audio Cache…"), this);
    releaseCache_->setAccessibleName(QStringLiteral("Release Audio Cache…"));
    form->addRow(releaseCache_);
    cacheNote_ = sheets::captionLabel({}, this);
    form->addRow(cacheNote_);
    // The idle unloading is mentioned only while it is on.
    binder_.onRefresh([this] {
        cacheNote_->setText(storedBool(preferences_, keys::idleModelUnload, true)
                                ? QStringLiteral("Releases preview audio, saved cleanup results and the loaded model. "
                                                 "Cleaned audio is reused so each recording is processed only once; "
                                                 "the model also unloads after two idle minutes.")
                                : QStringLiteral("Releases preview audio, saved cleanup results and the loaded model. "
                                                 "Cleaned audio is reused so each recording is processed only once."));
    });
    auto* recentsRow = new QHBoxLayout;
    // The stretch of 1 gives the caption the spare width and leaves the button at its natural size
    // on the right.
    recentsRow->addWidget(sheets::captionLabel(QStringLiteral("Recent files are stored only on this computer."), this), 1);
    clearRecents_ = new QPushButton(QStringLiteral("Clear Recents"), this);
    recentsRow->addWidget(clearRecents_);
    form->addRow(recentsRow);

    binder_.enabled(releaseCache_, [this] { return !session_.isPreparing() && !desk_.queue().hasPendingWork(); });
    binder_.button(privacy_, [this] { housekeeping_.showInformation(InformationTopic::privacy); });
    binder_.button(releaseCache_, [this] { confirmRelease(); });
    // Takes effect at once, without the alert that guards the cache.
    binder_.button(clearRecents_, [this] { session_.clearRecents(); });
    // Nothing is kept to clear while recents are not remembered.
    binder_.enabled(clearRecents_, [this] { return storedBool(preferences_, keys::rememberRecents, true); });
}

void SettingsWindow::buildClosing(QVBoxLayout* outer) {
    // A window of its own: it closes with its button, Escape and Ctrl+W.
    auto* closing = new QDialogButtonBox(QDialogButtonBox::Close, this);
    close_ = closing->button(QDialogButtonBox::Close);
    auto* row = new QVBoxLayout;
    row->setContentsMargins(24, 12, 24, 24);
    row->addWidget(closing);
    // This becomes item 1 of the outer layout, the place where wantedHeight() looks for it.
    outer->addLayout(row);
    connect(close_, &QPushButton::clicked, this, &QWidget::close);
    QList<QKeySequence> closers = QKeySequence::keyBindings(QKeySequence::Close);
    // Ctrl+W and Escape are added only if the platform's own close keys lack them. Two shortcuts
    // with the same keys in one window would be ambiguous, and Qt then does not emit activated for
    // either, so the key would stop closing the window.
    for (const QKeySequence& keys : {QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::Key_Escape)})
        if (!closers.contains(keys)) closers.append(keys);
    for (const QKeySequence& keys : closers) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
}

// Null while no alert is open, and also if confirmation_ holds something that is not a QDialog.
QDialog* SettingsWindow::confirmation() const { return qobject_cast<QDialog*>(confirmation_); }

// Works in two stages: a task waits for the cache size, then shows the alert with that figure, and
// the alert's callback starts the release. confirmation_ is still null during the wait, so
// measuring_ covers that time and a second click cannot start a second alert.
void SettingsWindow::confirmRelease() {
    if (confirmation_ != nullptr || measuring_) return;
    // Every cleaned result goes at once: the size is asked first, then the user.
    measuring_ = true;
    // The window can be destroyed during the wait or while the alert is open. The QPointer then
    // turns null, and both the task and the callback test it before they touch a member.
    QPointer<SettingsWindow> self(this);
    spawn(executor_, [self, &housekeeping = housekeeping_]() -> Task<void> {
        // Housekeeping is captured separately so that this call does not go through the window.
        const std::uint64_t bytes = co_await housekeeping.audioCacheBytes();
        if (!self) co_return;
        // Nothing is awaited between here and the setting of confirmation_, so another click
        // cannot slip in between the two guards.
        self->measuring_ = false;
        toolkit::AlertOptions options;
        options.message = QStringLiteral("Release the audio cache?");
        options.informative =
            sheets::text(fmt::format("This deletes {} of saved cleanup results and the preview audio. Each recording is "
                             "cleaned again the next time you open it.",
                             formatByteCount(static_cast<std::int64_t>(bytes))));
        // Return keeps the cache: the destructive choice is never the default.
        options.buttons = {QStringLiteral("Cancel"), QStringLiteral("Release Audio Cache")};
        // Index 0 is Cancel, so Escape keeps the cache as well.
        options.escapeIndex = 0;
        options.warning = true;
        self->confirmation_ = toolkit::showAlert(self, options, [self](int chosen) {
            if (!self) return;
            // Cleared whatever the answer, or the check at the top would turn away later requests.
            self->confirmation_ = nullptr;
            // Index 1 is the release button. If cleaning or an export began while the alert was
            // open, the answer is dropped and nothing is deleted.
            if (chosen == 1 && !busyForHousekeeping(self->desk_, self->session_))
                spawn(self->executor_, self->housekeeping_.releaseAudioCache());
        });
    });
}

// The size comes straight from the hook without waiting, so confirmation_ alone is enough to
// prevent a second alert. Without a hook the size is given as 0. The text names the fallback
// model, which takes over once Enhance is gone.
void SettingsWindow::confirmRemoval() {
    if (confirmation_ != nullptr) return;
    const std::int64_t bytes = hooks_.installedSize ? hooks_.installedSize() : 0;
    toolkit::AlertOptions options;
    options.message = QStringLiteral("Remove Enhance from this computer?");
    options.informative = sheets::text(fmt::format("This frees {}. Recordings will use {} until you download Enhance again.",
                                           formatByteCount(bytes), models::modelShortName(session_.models().fallback())));
    // Return keeps the model: the destructive choice is never the default.
    options.buttons = {QStringLiteral("Cancel"), QStringLiteral("Remove Enhance")};
    options.escapeIndex = 0;
    options.warning = true;
    QPointer<SettingsWindow> self(this);
    confirmation_ = toolkit::showAlert(this, options, [self](int chosen) {
        if (!self) return;
        self->confirmation_ = nullptr;
        // Asked again here although the button is disabled while busy, because the button's state
        // says nothing about work begun after the alert opened.
        if (chosen == 1 && !busyForHousekeeping(self->desk_, self->session_))
            spawn(self->executor_, self->housekeeping_.removeEnhance());
    });
}

}  // namespace bc::housekeeping
