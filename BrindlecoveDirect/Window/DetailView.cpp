/*
 * Shows the window's main column as a stack of two pages: an invitation to open a recording, and a
 * scrolling page with its picture, waveform, listening choices and player. The builders create the
 * widgets and register callbacks with binder_ that read the session, the player and the export
 * desk. Signals from these lead to refresh(), position ticks to the shorter refreshPosition().
 * User actions travel back through the same bindings. Layout requests and resizes lead to
 * fitRows(), which measures the rows and applies what fitDetail() decides.
 */
#include "BrindlecoveDirect/Window/DetailView.h"

#include "BrindlecoveDirect/Window/DetailFit.h"

#include "BrindlecoveDirect/Export/ExportDesk.h"
#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Playback/PreviewPlayback.h"
#include "BrindlecoveDirect/Preview/PictureView.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"
#include "BrindlecoveDirect/Preview/Timeline.h"
#include "BrindlecoveDirect/Toolkit/ElidedLabel.h"
#include "BrindlecoveDirect/Toolkit/Icons.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Toolkit/WheelGuard.h"
#include "BrindlecoveDirect/Window/Sidebar.h"
#include "BrindlecoveDirect/Window/WindowPresenter.h"

#include <QApplication>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>

#include <algorithm>

namespace bc::window {

namespace {

// The text is set as plain, so a name or message with markup in it shows as written. Wrapping is
// on by default, which makes the height depend on the width; callers that need one steady line
// switch it off.
QLabel* plainLabel(const QString& text, QWidget* parent, double scale = 1.0, bool secondary = false) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (scale != 1.0) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * scale);
        label->setFont(font);
    }
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QLabel* iconLabel(std::string_view symbol, int size, QWidget* parent, const QColor& color = QColor()) {
    auto* label = new QLabel(parent);
    label->setPixmap(toolkit::symbolIcon(symbol, color).pixmap(size, size));
    return label;
}

QString text(const std::string& utf8) { return toolkit::qtText(utf8); }

// Below this width of the view, in pixels, the listen row is stacked even if it would fit side by
// side.
constexpr int kNarrowWidth = 640;

}  // namespace

// `text` must not be null: it receives the message label, which starts empty and belongs to the
// frame. The caller keeps the label to set its text and shows or hides the frame around it.
QWidget* makeFailureNotice(QWidget* parent, QLabel** text) {
    auto* notice = new QFrame(parent);
    notice->setObjectName(QStringLiteral("failureNotice"));
    notice->setAutoFillBackground(true);
    QPalette palette = notice->palette();
    // The automatic background is painted with the Window role, so the alternate colour is put
    // into that role for this frame.
    palette.setColor(QPalette::Window, palette.color(QPalette::AlternateBase));
    notice->setPalette(palette);
    notice->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QHBoxLayout(notice);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(iconLabel("exclamationmark.triangle", 16, notice), 0, Qt::AlignTop);
    *text = plainLabel(QString(), notice, 0.95, true);
    (*text)->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(*text, 1);
    return notice;
}

// The empty page is added first and the scroll area second; the other methods rely on this by
// testing for index 0. Both pages must be built before the signals are connected, since refresh()
// reaches into their widgets. The session and the desk are used by reference and have to outlive
// the view.
DetailView::DetailView(preview::PreviewSession& session, const exporting::ExportDesk& desk, QWidget* parent)
    : QStackedWidget(parent), session_(session), desk_(desk) {
    toolkit::installWheelGuard();
    addWidget(buildEmpty());
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // It scrolls vertically only: its minimum width follows the rows', so
    // a narrow window never hides their right edge.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No Tab stop of its own (it would show no mark): it scrolls to each
    // row the keyboard reaches.
    scroll_->setFocusPolicy(Qt::NoFocus);
    scroll_->setWidget(buildDetail());
    // buildDetail() has just set detail_. Watching it is how the view learns that a row was shown,
    // hidden or changed its size hint, which does not resize the view itself.
    detail_->installEventFilter(this);
    addWidget(scroll_);
    binder_.onRefresh([this] {
        const int page = session_.prepared() ? 1 : 0;
        if (page == currentIndex()) return;
        setCurrentIndex(page);
        // minimumSizeHint() depends on the page shown, so the surrounding layout has to ask for it
        // again after a switch.
        updateGeometry();
    });

    // What the column shows: the recording, its preparation and notice, the
    // example offer, the model heard and polish; the player (its position
    // ticks move only the timeline); which models Listen offers; the result
    // of the last export.
    using F = preview::PreviewSession::Field;
    connect(&session_, &preview::PreviewSession::changed, this, [this](preview::PreviewSession::Fields fields) {
        if (fields.any({F::prepared, F::isPreparing, F::failure, F::canTryExample, F::activeModel, F::polishSettings}))
            refresh();
    });
    connect(&session_.playback(), &playback::PreviewPlayback::changed, this, [this](playback::PreviewPlayback::Field field) {
        if (field == playback::PreviewPlayback::Field::position) refreshPosition();
        else refresh();
    });
    connect(&session_.models().downloads(), &models::DownloadState::changed, this, [this] { refresh(); });
    connect(&desk_, &exporting::ExportDesk::changed, this, [this](exporting::ExportDesk::Fields fields) {
        if (fields.any({exporting::ExportDesk::Field::lastExport, exporting::ExportDesk::Field::showQueue})) refresh();
    });
    // No signal has fired yet, so this first pass fills the labels and picks the page for the
    // state the session is already in.
    refresh();
}

// The lower edge of the player's rows in the page's own coordinates, with the bottom margin.
// QRect::bottom() is the last pixel inside, hence the added 1: a scrub bar at y 400 and 30 high
// gives 430, and with a margin of 24 the result is 454. Hidden rows are passed over, since they
// may still carry the geometry of their last showing.
int DetailView::playerBottom() const {
    if (currentIndex() == 0) return empty_->minimumSizeHint().height();
    int bottom = 0;
    for (const QWidget* row : {static_cast<const QWidget*>(scrubBar_), static_cast<const QWidget*>(detailNotice_),
                               static_cast<const QWidget*>(exportBanner_)})
        if (row != nullptr && !row->isHidden()) bottom = std::max(bottom, row->geometry().bottom() + 1);
    return bottom + detail_->layout()->contentsMargins().bottom();
}

QSize DetailView::minimumSizeHint() const {
    // The page shown, not the tallest: the recording's page scrolls, so the
    // empty state's height must not keep the queue panel from the room.
    const QSize all = QStackedWidget::minimumSizeHint();
    const QWidget* page = currentWidget();
    // The width still comes from the whole stack, so switching pages moves the least height but
    // not the least width.
    return page != nullptr ? QSize(all.width(), page->minimumSizeHint().height()) : all;
}

// listenRow_ is a direct child of detail_, so its top is in the same coordinates as the scroll
// bar's value and as playerBottom().
int DetailView::playerTop() const {
    if (currentIndex() == 0 || listenRow_ == nullptr) return 0;
    return listenRow_->geometry().top();
}

// How many pixels the viewport lacks to reach from the page's top to the player's end: 454 needed
// in a viewport of 400 gives 54. The current scroll position plays no part.
int DetailView::playerShortfall() const {
    if (currentIndex() == 0) return 0;
    return std::max(0, playerBottom() - scroll_->viewport()->height());
}

void DetailView::showPlayer() {
    if (currentIndex() == 0) return;
    QScrollBar* bar = scroll_->verticalScrollBar();
    const int shown = scroll_->viewport()->height();
    const int top = playerTop();
    const int bottom = playerBottom();
    // The bottom first; the top wins when both cannot be shown.
    int value = bar->value();
    // With the bar at 0, a viewport of 400 and rows from 360 to 454, the value becomes 54 and the
    // top is still in view. With a viewport of 80 it would become 374, past the top, so the next
    // line brings it back to 360.
    if (bottom > value + shown) value = bottom - shown;
    if (top < value) value = top;
    bar->setValue(value);
}

// Stretches above and below keep the invitation in the middle, and the failure notice sits under
// the second one, at the page's foot. The bindings at the end decide what is visible; nothing here
// depends on the session's state while building.
QWidget* DetailView::buildEmpty() {
    empty_ = new QWidget(this);
    auto* outer = new QVBoxLayout(empty_);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->setSpacing(16);
    outer->addStretch(1);
    auto* symbol = iconLabel("waveform", 42, empty_, palette().color(QPalette::PlaceholderText));
    outer->addWidget(symbol, 0, Qt::AlignHCenter);
    emptyTitle_ = plainLabel(QString(), empty_, 1.35);
    QFont titleFont = emptyTitle_->font();
    titleFont.setWeight(QFont::Medium);
    emptyTitle_->setFont(titleFont);
    emptyTitle_->setAlignment(Qt::AlignHCenter);
    outer->addWidget(emptyTitle_);
    auto* subtitle =
        plainLabel(QStringLiteral("Drop audio or video here, then hear the difference."), empty_, 1.0, true);
    subtitle->setAlignment(Qt::AlignHCenter);
    outer->addWidget(subtitle);
    auto* open = new QPushButton(QStringLiteral("Open Audio or Video…"), empty_);
    open->setMinimumHeight(34);
    outer->addWidget(open, 0, Qt::AlignHCenter);
    example_ = new QPushButton(QStringLiteral("Try an Example"), empty_);
    example_->setFlat(true);
    example_->setCursor(Qt::PointingHandCursor);
    QPalette link = example_->palette();
    link.setColor(QPalette::ButtonText, link.color(QPalette::Link));
    example_->setPalette(link);
    // A flat button draws no focus mark of its own: the link shows it holds
    // the keyboard with the window's ring.
    auto* ring = new FocusRing(example_);
    ring->setObjectName(QStringLiteral("focusRing"));
    // The ring is the connection's context, so the connection ends with it and no focus change
    // reaches a deleted ring.
    connect(qApp, &QApplication::focusChanged, ring, [this, ring] { ring->follow(example_); });
    outer->addWidget(example_, 0, Qt::AlignHCenter);
    auto* local = plainLabel(QStringLiteral("Processed on this computer · No media uploads"), empty_, 0.95, true);
    local->setAlignment(Qt::AlignHCenter);
    outer->addWidget(local);
    outer->addStretch(1);
    emptyNotice_ = makeFailureNotice(empty_, &emptyFailure_);
    auto* noticeRow = new QHBoxLayout;
    noticeRow->setContentsMargins(24, 0, 24, 0);
    noticeRow->addWidget(emptyNotice_);
    outer->addLayout(noticeRow);

    // The page's two choices take Return as well as Space once the keyboard
    // is on them, as buttons of a dialog do.
    for (QPushButton* choice : {open, example_}) choice->setAutoDefault(true);
    binder_.button(open, [this] { session_.showOpenPanel(); });
    binder_.button(example_, [this] { session_.openExample(); });
    // The three visibility bindings each take a copy of this and ask it anew, so the example, the
    // subtitle and the open button follow one decision. The example also needs canTryExample().
    const auto offers = [this] { return emptyOffers(session_.isPreparing(), session_.failure().has_value()); };
    binder_.visible(example_, [this, offers] { return offers().example && session_.canTryExample(); });
    binder_.visible(subtitle, [offers] { return offers().invitation; });
    binder_.visible(open, [offers] { return offers().openButton; });
    binder_.onRefresh(
        [this] { emptyTitle_->setText(text(window::emptyTitle(session_.isPreparing(), session_.failure()))); });
    binder_.visible(emptyNotice_, [this] { return session_.failure().has_value(); });
    binder_.onRefresh([this] { emptyFailure_->setText(text(session_.failure().value_or(""))); });
    return empty_;
}

// The order of the build calls is the order of the rows on the page. The margins of 24 and the
// spacing of 18 are starting values, which fitRows() may tighten later.
QWidget* DetailView::buildDetail() {
    detail_ = new QWidget(this);
    auto* column = new QVBoxLayout(detail_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);
    // The lambdas below capture the player this reference names and not a local object, so they
    // stay usable after the method returns, for as long as the session keeps its player.
    playback::PreviewPlayback& playback = session_.playback();
    // The waveform and the scrub bar read and move the same preview.
    const preview::TimelineBinding timeline{[&playback] { return playback.ready(); },
                                   [&playback] { return playback.position(); },
                                   // Before the player holds it (while it is cleaned), the
                                   // recording's own length, never 0:00.
                                   [this, &playback] {
                                       // Frames are counted at 48000 a second: 2,880,000 frames
                                       // read as 60 seconds.
                                       if (playback.ready() || !session_.prepared()) return playback.duration();
                                       return static_cast<double>(session_.prepared()->frames()) / 48000.0;
                                   },
                                   [&playback] { return playback.isPlaying(); },
                                   [this](double seconds) { session_.seek(seconds); },
                                   [&playback](double seconds) { playback.seek(seconds); },
                                   [&playback] { playback.play(); },
                                   [&playback] { playback.pause(); }};

    buildHeader(column);
    buildMediaSlot(column);
    buildPreview(column, timeline);
    buildListenRow(column);
    buildNotices(column, timeline);
    buildExportBanner(column);
    // Spare height collects here, which keeps the rows together at the top. The closing line after
    // it is not among the rows fitRows() counts, so it is the first thing to slip below the
    // viewport.
    column->addStretch(1);
    column->addWidget(
        plainLabel(QStringLiteral("Designed for speech. Quieter background voices and music may be reduced."), detail_,
                   0.9, true));
    // The waveform and the scrub bar read the timeline when told to, so a full refresh has to tell
    // them as well as a position tick.
    binder_.onRefresh([this] { refreshPosition(); });
    return detail_;
}

void DetailView::buildHeader(QVBoxLayout* column) {
    auto* header = new QHBoxLayout;
    auto* names = new QVBoxLayout;
    // fitRows() adds the same 5 pixels when it measures the header; change both together.
    names->setSpacing(5);
    fileName_ = new toolkit::ElidedLabel(detail_);
    fileName_->setToolTipFollowsText(true);
    QFont headline = fileName_->font();
    headline.setWeight(QFont::DemiBold);
    headline.setPointSizeF(headline.pointSizeF() * 1.1);
    fileName_->setFont(headline);
    facts_ = plainLabel(QString(), detail_, 0.9, true);
    // Without wrapping the line's height is the same at any width, so fitRows() can take it from
    // the size hint.
    facts_->setWordWrap(false);
    names->addWidget(fileName_);
    names->addWidget(facts_);
    header->addLayout(names, 1);
    auto* lock = new QHBoxLayout;
    lock->setSpacing(4);
    lock->addWidget(iconLabel("lock", 12, detail_, palette().color(QPalette::PlaceholderText)));
    lock->addWidget(plainLabel(QStringLiteral("On this computer"), detail_, 0.9, true));
    header->addLayout(lock);
    column->addLayout(header);

    binder_.onRefresh([this] {
        const auto& prepared = session_.prepared();
        // Without a recording the constructor's binding shows the empty page, so the old texts may
        // stay until the next one replaces them.
        if (!prepared) return;
        fileName_->setText(toolkit::fileNameText(prepared->info().url));
        facts_->setText(text(factsLine(prepared->info(), prepared->trackID(), prepared->frames())));
    });
}

void DetailView::buildMediaSlot(QVBoxLayout* column) {
    mediaNote_ = plainLabel(QString(), detail_, 0.95, true);
    picture_ = new preview::PictureView(detail_);
    column->addWidget(mediaNote_);
    column->addWidget(picture_);
    session_.playback().setFrameSink(picture_->sink());

    binder_.onRefresh([this] {
        const auto& prepared = session_.prepared();
        if (!prepared) return;
        // One slot gives one kind, so the note and the picture are never both visible. Showing or
        // hiding them is also what tells fitRows() whether to set height aside for either.
        const MediaSlot slot = mediaSlot(prepared->info());
        mediaNote_->setVisible(slot.kind == MediaSlot::Kind::note);
        mediaNote_->setText(text(slot.note));
        picture_->setVisible(slot.kind == MediaSlot::Kind::picture);
    });
}

void DetailView::buildPreview(QVBoxLayout* column, const preview::TimelineBinding& timeline) {
    auto* previewHeader = new QHBoxLayout;
    auto* preview = plainLabel(QStringLiteral("Preview"), detail_);
    QFont previewFont = preview->font();
    previewFont.setWeight(QFont::DemiBold);
    preview->setFont(previewFont);
    duration_ = plainLabel(QString(), detail_, 0.9, true);
    duration_->setWordWrap(false);
    previewHeader->addWidget(preview);
    previewHeader->addStretch(1);
    previewHeader->addWidget(duration_);
    column->addLayout(previewHeader);
    waveform_ = new preview::PlaybackWaveform(timeline, detail_);
    column->addWidget(waveform_);
    caption_ = plainLabel(QString(), detail_, 0.9, true);
    column->addWidget(caption_);

    binder_.onRefresh([this] {
        const auto& prepared = session_.prepared();
        if (!prepared) return;
        duration_->setText(text(durationText(prepared->frames())));
        // This callback runs on many changes that leave the recording alone, such as play and
        // pause. The waveform is handed over again only when the prepared recording is a different
        // one.
        if (shownPrepared_ != prepared) {
            shownPrepared_ = prepared;
            waveform_->setRecording(prepared->waveform(), static_cast<double>(prepared->frames()) / 48000.0);
        }
    });
    binder_.onRefresh([this] {
        // No model in the listening choice means the untouched original is heard.
        const bool original = !session_.listening().model.has_value();
        caption_->setText(text(window::previewCaption(session_.playback().ready(), original)));
    });
}

// The selector and the transport must exist before bindListenRow() ties them to the session. The
// layout is a plain QBoxLayout because layoutListenRow() turns its direction, which a row or
// column type would misstate.
void DetailView::buildListenRow(QVBoxLayout* column) {
    listenRow_ = new QWidget(detail_);
    buildSelector();
    buildTransport();
    auto* rowLayout = new QBoxLayout(QBoxLayout::LeftToRight, listenRow_);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    // The same 16 is counted in listenRowWidth() and set again in layoutListenRow() when the row
    // goes back to side by side.
    rowLayout->setSpacing(16);
    rowLayout->addWidget(selector_);
    rowLayout->addWidget(controls_, 1);
    column->addWidget(listenRow_);
    bindListenRow();
}

void DetailView::buildSelector() {
    selector_ = new QWidget(listenRow_);
    auto* selectorLayout = new QHBoxLayout(selector_);
    selectorLayout->setContentsMargins(0, 0, 0, 0);
    selectorLayout->setSpacing(8);
    auto* listenTitle = plainLabel(QStringLiteral("Listen to"), selector_);
    listenTitle->setWordWrap(false);
    selectorLayout->addWidget(listenTitle);
    // The group is exclusive by default, so checking one segment releases the others.
    listen_ = new QButtonGroup(selector_);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    const char* segmentNames[] = {"Original", "Studio", "Enhance", "Fast"};
    // The index becomes the button's id: 0 is the original, 1 to 3 the models. bindListenRow()
    // depends on this order in its switch, its list of choices and its list of models, so a new or
    // moved segment has to change there too.
    for (int i = 0; i < 4; ++i) {
        auto* segment = new QPushButton(QString::fromUtf8(segmentNames[i]), selector_);
        segment->setCheckable(true);
        segment->setAutoDefault(false);
        // The segments can be reached with Tab, but a click leaves the keyboard focus where it
        // was.
        segment->setFocusPolicy(Qt::TabFocus);
        segment->setAccessibleName(QStringLiteral("Listen to ") + QString::fromUtf8(segmentNames[i]));
        segment->setMinimumWidth(70);
        listen_->addButton(segment, i);
        segments->addWidget(segment);
    }
    selectorLayout->addLayout(segments);
    selector_->setToolTip(QStringLiteral("Switch between the original and each cleanup model at the same position. "
                                         "Ctrl+B toggles Original / Cleaned."));
}

// The play button gets neither icon nor accessible name here, since both change with the player's
// state and are set on refresh. The stretch keeps the checkbox at the left and the two buttons at
// the right.
void DetailView::buildTransport() {
    controls_ = new QWidget(listenRow_);
    auto* controls = new QHBoxLayout(controls_);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(16);
    polish_ = new QCheckBox(QStringLiteral("Voice polish"), controls_);
    polish_->setToolTip(QStringLiteral("Clearer, more present voice at a consistent loudness. Turn off to hear the "
                                       "cleaned audio as is. Applies to export too."));
    play_ = new QToolButton(controls_);
    play_->setIconSize(QSize(22, 22));
    play_->setMinimumSize(40, 34);
    play_->setToolTip(QStringLiteral("Play or pause (Space)"));
    play_->setFocusPolicy(Qt::StrongFocus);
    loop_ = new QToolButton(controls_);
    loop_->setIcon(toolkit::symbolIcon("repeat"));
    loop_->setIconSize(QSize(18, 18));
    loop_->setMinimumSize(34, 34);
    loop_->setToolTip(QStringLiteral("Loop selected preview (Ctrl+L)"));
    loop_->setAccessibleName(QStringLiteral("Loop preview"));
    loop_->setFocusPolicy(Qt::StrongFocus);
    controls->addWidget(polish_);
    controls->addStretch(1);
    controls->addWidget(play_);
    controls->addWidget(loop_);
}

void DetailView::bindListenRow() {
    binder_.choice(
        listen_,
        [this] {
            const preview::Listening listening = session_.listening();
            // Id 0, the original, is checked when no model is chosen.
            if (!listening.model) return 0;
            switch (*listening.model) {
            case SpeechModel::studio: return 1;
            case SpeechModel::enhance: return 2;
            case SpeechModel::fast: return 3;
            }
            return 0;
        },
        [this](int id) {
            static const preview::Listening choices[] = {preview::Listening::original(), preview::Listening::of(SpeechModel::studio),
                                                preview::Listening::of(SpeechModel::enhance), preview::Listening::of(SpeechModel::fast)};
            // An id outside 0 to 3 has no entry in the list and is ignored.
            if (id >= 0 && id < 4) session_.listen(choices[id]);
        });
    // Disabling the parent greys the segments without touching their own enabled flags, so the
    // availability set below survives until the player is ready again.
    binder_.enabled(selector_, [this] { return session_.playback().ready(); });
    // A model this build does not have is shown, not offered.
    binder_.onRefresh([this] {
        static const SpeechModel segmentModels[] = {SpeechModel::studio, SpeechModel::enhance, SpeechModel::fast};
        for (int i = 0; i < 3; ++i) {
            const models::ModelAvailability here = session_.models().availability(segmentModels[i]);
            // Id 0 is skipped because the original needs no model.
            QAbstractButton* segment = listen_->button(i + 1);
            segment->setEnabled(here.offered());
            // With no tooltip of its own an offered segment lets the selector's general one show;
            // a missing model gives its reason instead.
            segment->setToolTip(here.offered() ? QString() : text(here.reason));
            // Disabled alone, it would look like the other segments while
            // a cleaning keeps the row off: fainter and slanted, it reads
            // as missing in every state.
            const bool missing = !here.offered();
            // The italic flag doubles as the memory of the last state, so font and palette are
            // touched when availability changes and not on each refresh.
            if (segment->font().italic() != missing) {
                QFont font = segment->font();
                font.setItalic(missing);
                segment->setFont(font);
                QPalette faint = selector_->palette();
                QColor dim = faint.color(QPalette::Disabled, QPalette::ButtonText);
                dim.setAlphaF(0.45);
                faint.setColor(QPalette::Disabled, QPalette::ButtonText, dim);
                // An empty palette drops the override, and the segment inherits its colours again.
                segment->setPalette(missing ? faint : QPalette());
            }
        }
    });
    binder_.toggle(polish_, [this] { return session_.polishSettings().enabled; },
                   [this](bool on) { session_.setPolishEnabled(on); });
    binder_.enabled(polish_, [this] { return session_.playback().ready() && !session_.isPreparing(); });
    binder_.button(play_, [this] {
        playback::PreviewPlayback& player = session_.playback();
        // A player that is still starting counts as playing, so a second press takes back the
        // first one.
        if (player.isPlaying() || player.isStarting()) player.pause();
        else player.play();
    });
    binder_.onRefresh([this] {
        const playback::PreviewPlayback& player = session_.playback();
        // Symbol, spoken name and enabled state come from one decision, so the button cannot show
        // one action and announce another.
        const Transport shown =
            transport(player.ready(), player.isPlaying(), player.isStarting(), session_.isPreparing());
        play_->setIcon(toolkit::symbolIcon(shown.symbol));
        play_->setAccessibleName(text(shown.accessibleName));
        play_->setEnabled(shown.enabled);
    });
    binder_.toggle(loop_, [this] { return session_.playback().loop(); },
                   [this](bool on) { session_.playback().setLoop(on); });
    // On, the button is filled with the selection colour and its symbol
    // drawn over it, as a pressed toggle: a sunken frame alone is hard to see.
    loop_->setStyleSheet(QStringLiteral("QToolButton:checked { background-color: palette(highlight); "
                                        "border: 1px solid palette(highlight); border-radius: 4px; }"));
    binder_.onRefresh([this] {
        const bool on = session_.playback().loop();
        // The checked button is filled with the highlight colour, so its symbol needs the colour
        // meant for text on that fill. The spoken name stays the same in both states, and the
        // description tells them apart.
        loop_->setIcon(toolkit::symbolIcon("repeat", on ? loop_->palette().color(QPalette::HighlightedText) : QColor()));
        loop_->setAccessibleDescription(on ? QStringLiteral("On") : QStringLiteral("Off"));
    });
}

// The scrub bar is the last row of the player proper; notices go under it, so their coming and
// going does not push the controls down.
void DetailView::buildNotices(QVBoxLayout* column, const preview::TimelineBinding& timeline) {
    scrubBar_ = new preview::PlaybackScrubBar(timeline, detail_);
    column->addWidget(scrubBar_);
    detailNotice_ = makeFailureNotice(detail_, &detailFailure_);
    column->addWidget(detailNotice_);
    binder_.onRefresh([this] {
        // The page has a single notice for two sources, the session's failure and the player's;
        // failureNotice() settles which text is shown.
        const auto notice = failureNotice(session_.failure(), session_.playback().failure());
        detailNotice_->setVisible(notice.has_value());
        detailFailure_->setText(text(notice.value_or("")));
    });
}

void DetailView::buildExportBanner(QVBoxLayout* column) {
    exportBanner_ = new QWidget(detail_);
    auto* banner = new QHBoxLayout(exportBanner_);
    banner->setContentsMargins(0, 0, 0, 0);
    banner->addWidget(iconLabel("checkmark.circle", 16, exportBanner_, QColor(0x2e, 0x9e, 0x44)));
    auto* done = plainLabel(QStringLiteral("Export complete"), exportBanner_, 0.95);
    banner->addWidget(done);
    // A collapsed queue panel stays so: the banner says where the row is.
    binder_.onRefresh([this, done] {
        done->setText(desk_.showQueue() ? QStringLiteral("Export complete")
                                        : QStringLiteral("Export complete · listed under Exports in the sidebar"));
    });
    banner->addStretch(1);
    auto* reveal = new QPushButton(QStringLiteral("Show in File Manager"), exportBanner_);
    reveal->setAutoDefault(false);
    banner->addWidget(reveal);
    column->addWidget(exportBanner_);
    binder_.visible(exportBanner_, [this] { return desk_.lastExport().has_value(); });
    binder_.button(reveal, [this] {
        // The result may have been cleared since the banner was last refreshed, and reading an
        // empty optional is undefined, so it is tested again at the click.
        if (desk_.lastExport()) desk_.reveal({*desk_.lastExport()});
    });
}

void DetailView::refresh() { binder_.refresh(); }

// Kept apart from refresh() because position ticks come often and move nothing but these two
// widgets.
void DetailView::refreshPosition() {
    waveform_->refresh();
    scrubBar_->refresh();
}

// The view's own width is compared, so margins and scroll bar are added to the row's need. With a
// selector of 380, controls of 230, margins of 24 and a bar of 14, side by side takes 626 + 48 +
// 14 = 688, and the row stacks below that; had it come to 578, the limit would be 640.
void DetailView::layoutListenRow() {
    auto* layout = static_cast<QBoxLayout*>(listenRow_->layout());
    // Side by side from kNarrowWidth on, and only where the row fits.
    const QMargins margins = detail_->layout()->contentsMargins();
    const int wide = listenRowWidth(false) + margins.left() + margins.right() + scrollBarWidth();
    const bool narrow = width() < std::max(kNarrowWidth, wide);
    // Changing the direction asks for a new layout, which leads back here through eventFilter();
    // stopping when nothing changed ends that circle.
    if (narrow == narrow_) return;
    narrow_ = narrow;
    layout->setDirection(narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    layout->setSpacing(narrow ? 10 : 16);
}

// The style's extent is used whether or not the bar is showing, so the width limits do not jump
// when it appears.
int DetailView::scrollBarWidth() const {
    return scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_->verticalScrollBar());
}

// Widths of 380 and 230 need 626 side by side, gap included, but 380 when stacked, where the wider
// part decides.
int DetailView::listenRowWidth(bool narrow) const {
    const int selector = selector_->minimumSizeHint().width();
    const int controls = controls_->minimumSizeHint().width();
    return narrow ? std::max(selector, controls) : selector + 16 + controls;
}

void DetailView::fitMinimumWidth() {
    // The narrow arrangement's needs: the window may shrink until the listen
    // row has to stack, and then on to what the stacked rows need.
    const QMargins margins = detail_->layout()->contentsMargins();
    int rows = 0;
    for (int i = 0; i < detail_->layout()->count(); ++i) {
        QLayoutItem* item = detail_->layout()->itemAt(i);
        // The listen row's own minimum reflects its present direction. Taken while it lies side by
        // side, it would stop the window from ever getting narrow enough to stack it, so the
        // stacked width is put in its place.
        rows = std::max(rows, item->widget() == listenRow_ ? listenRowWidth(true) : item->minimumSize().width());
    }
    const int width = rows + margins.left() + margins.right() + scrollBarWidth();
    if (scroll_->minimumWidth() != width) scroll_->setMinimumWidth(width);
}

// The order matters: the minimum width first, then the listen row's direction, then the heights,
// because a stacked row is taller. The event is passed on afterwards, so detail_ still lays itself
// out.
bool DetailView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == detail_ && event->type() == QEvent::LayoutRequest) {
        fitMinimumWidth();
        layoutListenRow();
        fitRows();
    }
    // Rows came or went (a notice, the export result): the player's rows
    // may have moved.
    if (watched == detail_ && (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Resize))
        emit rowsChanged();
    return QStackedWidget::eventFilter(watched, event);
}

void DetailView::resizeEvent(QResizeEvent* event) {
    QStackedWidget::resizeEvent(event);
    // The direction is settled before the fit, which reads the row's height.
    layoutListenRow();
    fitRows();
}

// Changing heights can lead straight back into this method, and fitting_ turns such nested calls
// away. On the empty page there is nothing to fit.
void DetailView::fitRows() {
    if (currentIndex() == 0 || fitting_) return;
    fitting_ = true;
    auto* column = static_cast<QVBoxLayout*>(detail_->layout());
    // The widest margins are assumed even when the fit has cut them to 12, so the measured heights
    // do not depend on the previous result and the fit cannot swing between two answers. A
    // viewport 640 wide gives 592.
    const int inner = std::max(0, scroll_->viewport()->width() - 2 * 24);
    const auto height = [inner](QWidget* row) {
        // Zero tells fitDetail() that the row is absent, so no gap is counted for it either.
        if (row->isHidden()) return 0;
        return row->hasHeightForWidth() ? row->heightForWidth(inner) : row->sizeHint().height();
    };
    DetailRows rows;
    rows.header = fileName_->sizeHint().height() + 5 + facts_->sizeHint().height();
    rows.mediaNote = height(mediaNote_);
    rows.picture = !picture_->isHidden();
    rows.previewHeader = duration_->sizeHint().height();
    // The caption is measured even while hidden, unlike the rows above. This method hides it
    // itself, and a height of 0 would make it seem to fit again on the next pass.
    rows.caption = caption_->hasHeightForWidth() ? caption_->heightForWidth(inner) : caption_->sizeHint().height();
    rows.listen = listenRow_->sizeHint().height();
    rows.scrub = scrubBar_->sizeHint().height();
    // A visible notice brings its own gap along, since fitDetail() adds this sum without counting
    // it as a row: a banner of 34 with a spacing of 18 adds 52.
    for (QWidget* row : {static_cast<QWidget*>(detailNotice_), exportBanner_})
        if (!row->isHidden()) rows.notices += height(row) + column->spacing();
    // With header 45, preview header 20, caption 18, listen row 34, scrub bar 40 and a picture,
    // the natural sizes need 631. A viewport of 600 lacks 31, so the picture goes from 200 to 169;
    // one of 700 has 69 to spare, and the picture grows to its ceiling of 260.
    const DetailFit fit = fitDetail(rows, scroll_->viewport()->height());
    // Values are written only where they differ. Each write requests another layout, delivered
    // after fitting_ is cleared, so unconditional writes would keep eventFilter() and this method
    // calling each other.
    if (column->spacing() != fit.spacing) column->setSpacing(fit.spacing);
    if (column->contentsMargins().top() != fit.margin)
        column->setContentsMargins(fit.margin, fit.margin, fit.margin, fit.margin);
    if (rows.picture && picture_->height() != fit.pictureHeight) picture_->setFixedHeight(fit.pictureHeight);
    if (waveform_->height() != fit.waveformHeight) waveform_->setFixedHeight(fit.waveformHeight);
    caption_->setVisible(fit.caption);
    fitting_ = false;
}

}  // namespace bc::window
