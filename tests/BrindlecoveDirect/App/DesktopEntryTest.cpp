// The desktop entry is valid, and the file manager's "Open With" offers it
// exactly the recordings the media layer opens.
#include <QMimeDatabase>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "support/RecordingFormats.h"

namespace {

const std::string kEntry = std::string(BRINDLECOVE_SOURCE_DIR) + "/resources/brindlecove.desktop";

// MIME types are compared without case ("audio/AMR" is "audio/amr").
std::string lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::set<std::string> declaredTypes() {
    std::ifstream in(kEntry);
    std::string line;
    std::set<std::string> types;
    while (std::getline(in, line)) {
        if (line.rfind("MimeType=", 0) != 0) continue;
        std::stringstream list(line.substr(9));
        std::string type;
        while (std::getline(list, type, ';'))
            if (!type.empty()) types.insert(lower(type));
    }
    return types;
}

TEST(DesktopEntry, PassesTheValidatorAndStartsTheProgramWithFiles) {
    const std::string command = "desktop-file-validate '" + kEntry + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(kEntry);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_NE(content.str().find("\nExec=brindlecove %F\n"), std::string::npos);
}

// The entry names exactly the types of the recordings the media layer opens
// (tests/support/RecordingFormats.h, which its tests open one by one): this
// system's MIME database finds each recording's type, and every other name
// is one that database does not know or another name of the same files.
TEST(DesktopEntry, NamesExactlyTheTypesOfTheRecordingsThatOpen) {
    const std::set<std::string> declared = declaredTypes();
    std::set<std::string> named;
    for (const bc::testing::RecordingFormat& format : bc::testing::recordingFormats())
        for (const std::string_view type : format.mime)
            if (!type.empty()) named.insert(lower(type));
    EXPECT_EQ(declared, named);

    QTemporaryDir folder;
    const QMimeDatabase database;
    for (const bc::testing::RecordingFormat& format : bc::testing::recordingFormats()) {
        SCOPED_TRACE(std::string(format.file));
        const std::filesystem::path file = bc::testing::makeRecording(format, folder.path().toStdString());
        ASSERT_FALSE(file.empty());
        const QMimeType found = database.mimeTypeForFile(QString::fromStdString(file.string()));
        ASSERT_TRUE(found.isValid());
        bool offered = declared.count(lower(found.name().toStdString())) > 0;
        for (const QString& alias : found.aliases()) offered = offered || declared.count(lower(alias.toStdString())) > 0;
        if (format.mime.front().empty()) {
            // This database has no type for such files: none is named for them.
            EXPECT_FALSE(offered) << found.name().toStdString();
        } else {
            EXPECT_EQ(lower(found.name().toStdString()), lower(format.mime.front()));
            EXPECT_TRUE(offered) << found.name().toStdString();
        }
        for (const std::string_view other : format.mime) {
            if (other.empty()) continue;
            const QMimeType known = database.mimeTypeForName(QString::fromUtf8(other.data(), static_cast<int>(other.size())));
            if (!known.isValid()) continue;
            // The same files' type, or a wider one they belong to (Ogg audio, ASF).
            EXPECT_TRUE(known == found || found.inherits(known.name())) << other << " is not the type of " << format.file;
        }
    }
}

}  // namespace
