// The desktop entry is valid, and each format the media layer opens is
// offered to it by the file manager's "Open With".
#include <QMimeDatabase>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

const std::string kEntry = std::string(BRINDLECOVE_SOURCE_DIR) + "/resources/brindlecove.desktop";

std::set<std::string> declaredTypes() {
    std::ifstream in(kEntry);
    std::string line;
    std::set<std::string> types;
    while (std::getline(in, line)) {
        if (line.rfind("MimeType=", 0) != 0) continue;
        std::stringstream list(line.substr(9));
        std::string type;
        while (std::getline(list, type, ';'))
            if (!type.empty()) types.insert(type);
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

TEST(DesktopEntry, DeclaresTheTypeOfEveryFormatTheMediaLayerOpens) {
    const std::set<std::string> declared = declaredTypes();
    QTemporaryDir folder;
    struct Fixture {
        const char* name;
        const char* arguments;  // ffmpeg output options
    };
    const std::string tone = "-f lavfi -i sine=frequency=440:duration=0.5:sample_rate=48000";
    const std::string picture = "-f lavfi -i color=c=gray:s=64x48:d=0.5";
    for (const Fixture& f : {Fixture{"a.wav", ""}, Fixture{"a.mp3", ""}, Fixture{"a.m4a", "-c:a aac"},
                             Fixture{"a.flac", ""}, Fixture{"a.opus", "-c:a libopus"},
                             Fixture{"a.ogg", "-c:a libopus"}, Fixture{"a.oga", "-c:a flac"},
                             Fixture{"a.webm", "-c:a libopus"}, Fixture{"a.mka", "-c:a libopus"},
                             Fixture{"a.aiff", ""}, Fixture{"v.mp4", "VIDEO"}, Fixture{"v.mov", "VIDEO"},
                             Fixture{"v.m4v", "VIDEO"}, Fixture{"v.mkv", "VIDEO"}, Fixture{"v.webm", "VIDEOWEBM"}}) {
        SCOPED_TRACE(f.name);
        const std::string out = folder.filePath(QString::fromLatin1(f.name)).toStdString();
        std::string inputs = tone;
        std::string options = f.arguments;
        if (options == "VIDEO") {
            inputs = picture + " " + tone;
            options = "-c:v mpeg4 -c:a aac -shortest";
        } else if (options == "VIDEOWEBM") {
            inputs = picture + " " + tone;
            options = "-c:v libvpx -c:a libopus -shortest";
        }
        const std::string command =
            "ffmpeg -v error -nostdin -y " + inputs + " " + options + " '" + out + "' > /dev/null 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const QMimeType type = QMimeDatabase().mimeTypeForFile(QString::fromStdString(out));
        ASSERT_TRUE(type.isValid());
        bool found = declared.count(type.name().toStdString()) > 0;
        for (const QString& alias : type.aliases()) found = found || declared.count(alias.toStdString()) > 0;
        EXPECT_TRUE(found) << type.name().toStdString();
    }
}

}  // namespace
