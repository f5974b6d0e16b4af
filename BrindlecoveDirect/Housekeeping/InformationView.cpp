/*
 * Shows one of three texts in a dialog: two are read from files in the resource folder, the third
 * is a report asked of Housekeeping. Housekeeping holds the chosen topic, so a click on a segment
 * passes the choice on, and refresh() then reads it back and brings the segments, the save button
 * and the text into line. A topic changed elsewhere reaches refresh() through the changed signal.
 * The constructor calls refresh() last, once the widgets it touches exist.
 */
#include "BrindlecoveDirect/Housekeeping/InformationView.h"

#include "BrindlecoveDirect/Toolkit/SheetHost.h"
#include "BrindlecoveDirect/Toolkit/Strings.h"

#include <QButtonGroup>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <fstream>
#include <sstream>

namespace bc::housekeeping {

std::string informationText(InformationTopic topic, const std::filesystem::path& resources) {
    // Diagnostics have no file, so the result is empty here; refresh() takes that text from
    // Housekeeping instead.
    if (topic == InformationTopic::diagnostics) return {};
    const std::filesystem::path file =
        resources / (topic == InformationTopic::privacy ? "Privacy.txt" : "ThirdPartyNotices.txt");
    std::ifstream in(file, std::ios::binary);
    if (!in) return kMissingInformationText;
    std::ostringstream content;
    content << in.rdbuf();
    const std::string bytes = content.str();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The bytes are wrapped without a copy, which works because `bytes` outlives the conversion.
    // Decoding happens as the QString is made, so hasError() has an answer only after this line.
    // An empty file decodes without error and gives empty text, not the missing-resource sentence.
    const QString text = decoder(QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (decoder.hasError() || (!in.good() && !in.eof())) return kMissingInformationText;
    return text.toStdString();
}

InformationView::InformationView(Housekeeping& housekeeping, std::filesystem::path resources, QWidget* parent)
    : QDialog(parent), housekeeping_(housekeeping), resources_(std::move(resources)) {
    toolkit::prepareSheet(this, QStringLiteral("About Your Data"));
    setFixedWidth(620);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);
    auto* title = new QLabel(QStringLiteral("About Your Data"), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    layout->addWidget(title);

    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    topics_ = new QButtonGroup(this);
    for (InformationTopic topic :
         {InformationTopic::privacy, InformationTopic::notices, InformationTopic::diagnostics}) {
        auto* button = new QPushButton(toolkit::qtText(rawValue(topic)), this);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setAccessibleName(QStringLiteral("Information: ") + toolkit::qtText(rawValue(topic)));
        topics_->addButton(button, static_cast<int>(topic));
        segments->addWidget(button);
    }
    segments->addStretch(1);
    layout->addLayout(segments);
    // idClicked comes from user clicks only, so the setChecked calls in refresh() cannot set it
    // off again. The id is the topic's enum value given to addButton above.
    connect(topics_, &QButtonGroup::idClicked, this, [this](int id) {
        housekeeping_.showInformation(static_cast<InformationTopic>(id));
        refresh();
    });

    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    // Has to follow setReadOnly, which sets interaction flags of its own and would overwrite
    // these.
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    text_->setMinimumHeight(300);
    text_->setMaximumHeight(440);
    text_->setAccessibleName(QStringLiteral("Information text"));
    text_->setTabChangesFocus(true);
    layout->addWidget(text_);

    auto* buttons = new QDialogButtonBox(this);
    save_ = buttons->addButton(QStringLiteral("Save Diagnostics…"), QDialogButtonBox::ActionRole);
    done_ = buttons->addButton(QStringLiteral("Done"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    toolkit::setReturnButton(this, nullptr);
    connect(save_, &QPushButton::clicked, this, [this] { housekeeping_.saveDiagnostics(); });
    connect(done_, &QPushButton::clicked, this, &QDialog::reject);
    connect(&housekeeping_, &Housekeeping::changed, this, [this](Housekeeping::Fields fields) {
        if (fields.has(Housekeeping::Field::informationTopic)) refresh();
    });
    refresh();
}

void InformationView::refresh() {
    const InformationTopic topic = housekeeping_.informationTopic();
    for (QAbstractButton* button : topics_->buttons())
        button->setChecked(topics_->id(button) == static_cast<int>(topic));
    save_->setVisible(topic == InformationTopic::diagnostics);
    // filled_ is needed because shownTopic_ starts as privacy: without it a first refresh on
    // privacy would return here and leave the text empty. A file topic already on show is left
    // alone, which keeps its scroll position and selection; diagnostics are fetched anew.
    if (filled_ && topic == shownTopic_ && topic != InformationTopic::diagnostics) return;
    filled_ = true;
    shownTopic_ = topic;
    const std::string text = topic == InformationTopic::diagnostics ? housekeeping_.diagnosticsText()
                                                                    : informationText(topic, resources_);
    if (topic == InformationTopic::diagnostics) {
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // A 10 point dialog font gives 8.5 points; 8 points would give 6.8 and is held at 7.
        mono.setPointSizeF(std::max(7.0, font().pointSizeF() * 0.85));
        text_->setFont(mono);
    } else {
        text_->setFont(font());
    }
    text_->setPlainText(toolkit::qtText(text));
}

}  // namespace bc::housekeeping
