#pragma once
// The information sheet: the privacy statement and the library notices that
// ship with the program, and the running program's diagnostics report.

#include "BrindlecoveDirect/Housekeeping/Housekeeping.h"

#include <QDialog>

#include <filesystem>
#include <string>

class QButtonGroup;
class QPlainTextEdit;
class QPushButton;

namespace bc::housekeeping {
class Housekeeping;
}  // namespace bc::housekeeping
namespace bc::housekeeping {

// The resource text for a topic (UTF-8 "Privacy.txt", "ThirdPartyNotices.txt"
// in `resources`), or the missing-resource sentence when it is absent or not
// UTF-8.
std::string informationText(InformationTopic topic, const std::filesystem::path& resources);
inline constexpr const char* kMissingInformationText =
    "This information is missing from this copy of Brindlecove. Reinstall Brindlecove before relying on it.";

class InformationView : public QDialog {
    Q_OBJECT

public:
    InformationView(Housekeeping& housekeeping, std::filesystem::path resources, QWidget* parent);

    void refresh();
    QPlainTextEdit* textView() const { return text_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* doneButton() const { return done_; }
    QButtonGroup* topics() const { return topics_; }

private:
    Housekeeping& housekeeping_;
    std::filesystem::path resources_;
    QButtonGroup* topics_;
    QPlainTextEdit* text_;
    QPushButton* save_;
    QPushButton* done_;
    InformationTopic shownTopic_ = InformationTopic::privacy;
    bool filled_ = false;
};

}  // namespace bc::housekeeping
