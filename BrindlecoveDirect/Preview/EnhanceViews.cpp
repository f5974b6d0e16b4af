#include "BrindlecoveDirect/Preview/EnhanceViews.h"

#include "BrindlecoveDirect/Models/DownloadState.h"
#include "BrindlecoveDirect/Models/EnhanceDownloadStrings.h"
#include "BrindlecoveDirect/Models/DownloadTexts.h"
#include "BrindlecoveDirect/Toolkit/ProgressBars.h"
#include "BrindlecoveDirect/Toolkit/Icons.h"
#include "BrindlecoveDirect/Toolkit/SheetHost.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"
#include "BrindlecoveDirect/Models/ModelCatalog.h"
#include "BrindlecoveDirect/Preview/PreviewSession.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>

namespace bc::preview {

namespace {

QLabel* plainWrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QLabel* symbolLabel(std::string_view symbol, QWidget* parent, const QColor& color = QColor()) {
    auto* label = new QLabel(parent);
    label->setPixmap(toolkit::symbolIcon(symbol, color).pixmap(18, 18));
    label->setAccessibleName(QString());
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

models::DownloadSnapshot::Phase phaseOf(models::DownloadState::Phase::Kind kind) {
    using K = models::DownloadState::Phase::Kind;
    using P = models::DownloadSnapshot::Phase;
    switch (kind) {
    case K::retrying: return P::retrying;
    case K::failed: return P::failed;
    case K::notInstalled: return P::notInstalled;
    case K::downloading: return P::downloading;
    case K::waitingForNetwork: return P::waitingForNetwork;
    case K::paused: return P::paused;
    case K::verifying: return P::verifying;
    case K::installing: return P::installing;
    case K::installed: return P::installed;
    }
    return P::notInstalled;
}

}  // namespace

models::DownloadSnapshot snapshotOf(const models::DownloadState& downloads) {
    const models::DownloadState::Phase phase = downloads.phase();
    models::DownloadSnapshot snapshot;
    snapshot.phase = phaseOf(phase.kind);
    snapshot.failureText = phase.message;
    snapshot.secondsToRetry =
        std::chrono::duration<double>(phase.until - std::chrono::system_clock::now()).count();
    snapshot.received = downloads.received();
    snapshot.total = downloads.total();
    snapshot.connecting = downloads.connecting();
    snapshot.bytesPerSecond = downloads.bytesPerSecond();
    if (snapshot.bytesPerSecond > 0) snapshot.speedText = models::speedText(snapshot.bytesPerSecond);
    if (const auto seconds = downloads.secondsRemaining()) snapshot.timeLeftText = models::timeLeftText(*seconds);
    snapshot.canDownload = downloads.canDownload();
    snapshot.retryHelps = downloads.retryHelps();
    return snapshot;
}

EnhanceStatusView::EnhanceStatusView(PreviewSession& session, QWidget* parent) : QWidget(parent), session_(session) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    symbol_ = new QLabel(this);
    text_ = plainWrapped(QString(), this);
    text_->setForegroundRole(QPalette::PlaceholderText);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(symbol_, 0, Qt::AlignTop);
    row->addWidget(text_, 1);
    bar_ = new QProgressBar(this);
    bar_->setTextVisible(false);
    bar_->setMaximumHeight(8);
    button_ = new QPushButton(this);
    button_->setAutoDefault(false);
    layout->addWidget(bar_);
    layout->addLayout(row);
    layout->addWidget(button_, 0, Qt::AlignLeft);
    tick_ = new QTimer(this);
    tick_->setInterval(1000);
    connect(tick_, &QTimer::timeout, this, &EnhanceStatusView::refresh);
    connect(button_, &QPushButton::clicked, this, &EnhanceStatusView::act);
    connect(&session_.models().downloads(), &models::DownloadState::changed, this, &EnhanceStatusView::refresh);
    refresh();
}

QLabel* EnhanceStatusView::line() const { return text_; }

void EnhanceStatusView::refresh() {
    shown_ = enhanceStatus(snapshotOf(session_.models().downloads()));
    const QString text = toolkit::qtText(shown_.text);
    text_->setText(text);
    text_->setAccessibleName(text);
    text_->setVisible(!shown_.text.empty());
    // The offer's symbol sits in its button; a symbol stands beside a line only.
    symbol_->setVisible(!shown_.symbol.empty() && !shown_.text.empty());
    if (!shown_.symbol.empty()) symbol_->setPixmap(toolkit::symbolIcon(shown_.symbol).pixmap(16, 16));
    bar_->setVisible(shown_.bar != models::EnhanceStatus::Bar::none);
    if (shown_.bar == models::EnhanceStatus::Bar::indeterminate) {
        bar_->setRange(0, 0);
    } else {
        bar_->setRange(0, 1000);
        toolkit::showFraction(bar_, shown_.fraction);
    }
    bar_->setAccessibleName(toolkit::qtText(shown_.barName));
    button_->setVisible(!shown_.button.empty());
    button_->setText(toolkit::menuTitle(toolkit::qtText(shown_.button)));
    button_->setAccessibleName(toolkit::qtText(shown_.button));
    button_->setIcon(shown_.kind == models::EnhanceStatus::Kind::offer ? toolkit::symbolIcon("arrow.down.circle") : QIcon());
    if (shown_.ticks && isVisible()) {
        if (!tick_->isActive()) tick_->start();
    } else {
        tick_->stop();
    }
}

void EnhanceStatusView::act() {
    if (shown_.button == "Pause") session_.models().downloads().pause();
    else if (!shown_.button.empty()) session_.startEnhanceDownload();
    refresh();
}

EnhanceOfferView::EnhanceOfferView(PreviewSession& session, std::int64_t downloadBytes, QWidget* parent)
    : QDialog(parent) {
    toolkit::prepareSheet(this, QStringLiteral("Enhance"));
    setFixedWidth(520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 28, 28, 28);
    layout->setSpacing(18);

    auto* title = new QHBoxLayout;
    title->setSpacing(10);
    title->addWidget(symbolLabel("wand.and.stars", this, palette().color(QPalette::Highlight)), 0, Qt::AlignTop);
    auto* heading = plainWrapped(QStringLiteral("Enhance: clean light noise and improve the voice"), this);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.35);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    title->addWidget(heading, 1);
    layout->addLayout(title);

    layout->addWidget(plainWrapped(QStringLiteral("Enhance is for recordings with light background noise. Besides "
                                                  "removing the noise, it rebuilds the voice so it sounds clearer and "
                                                  "fuller."),
                                   this));
    auto labelRow = [this](std::string_view symbol, const QString& text, bool secondary) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        row->addWidget(symbolLabel(symbol, this), 0, Qt::AlignTop);
        auto* label = plainWrapped(text, this);
        if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
        row->addWidget(label, 1);
        return row;
    };
    layout->addLayout(labelRow("exclamationmark.triangle",
                               QStringLiteral("Because it rebuilds the voice, Enhance can occasionally change a word, "
                                              "most often where the noise is heavy. Listen before you publish. For "
                                              "noisy recordings, Studio is the safer choice."),
                               false));
    auto* facts = new QVBoxLayout;
    facts->setSpacing(10);
    auto* sizeRow = labelRow("arrow.down.circle", toolkit::qtText(models::offerSizeLine(downloadBytes)), true);
    sizeLine_ = qobject_cast<QLabel*>(sizeRow->itemAt(1)->widget());
    facts->addLayout(sizeRow);
    facts->addLayout(labelRow("lock", QStringLiteral("Then it works offline. Your recordings never leave this computer."), true));
    facts->addLayout(labelRow("arrow.clockwise",
                              QStringLiteral("Keeps downloading in the background and picks up where it left off if "
                                             "your connection drops."),
                              true));
    layout->addLayout(facts);

    auto* buttons = new QDialogButtonBox(this);
    notNow_ = buttons->addButton(QStringLiteral("Not Now"), QDialogButtonBox::RejectRole);
    download_ = buttons->addButton(QStringLiteral("Download Enhance"), QDialogButtonBox::AcceptRole);
    layout->addWidget(buttons);
    auto* note = plainWrapped(QStringLiteral("The download contains only the model. Nothing about you or your "
                                             "recordings is sent."),
                              this);
    QFont small = note->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    note->setFont(small);
    note->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(note);
    toolkit::setReturnButton(this, download_);
    // A build with nothing to download offers no download, whoever opens this.
    if (!session.models().downloads().canDownload()) {
        download_->hide();
        sizeLine_->setText(QString::fromUtf8(models::download_texts::kNotInBuild));
        toolkit::setReturnButton(this, notNow_);
    }

    // "Not Now" and Escape alike leave Enhance unwanted.
    connect(notNow_, &QPushButton::clicked, this, &QDialog::reject);
    connect(this, &QDialog::rejected, this, [&session] {
        session.setWantsEnhance(false);
        session.statusLine().say(StatusLine::Kind::notice,
                                 "You can download Enhance any time from the Cleanup model section or Settings.");
    });
    connect(download_, &QPushButton::clicked, this, [this, &session] {
        session.startEnhanceDownload();
        accept();
    });
}

}  // namespace bc::preview
