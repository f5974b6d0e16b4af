// The real program: one window per user, a clean exit on SIGTERM, a clear
// sentence without a display.
#include "BrindlecoveDirect/Housekeeping/InformationView.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;

// The macro is a string literal from the build, joined to the path at compile time.
const QString kProgram = QStringLiteral(BRINDLECOVE_BINARY_DIR "/BrindlecoveDirect/brindlecove");

// A private user: XDG folders and the temporary root in one scratch folder.
struct Sandbox {
    // QTemporaryDir deletes the folder with the Sandbox. The tests declare their processes after
    // it, so those are destroyed, and killed if still running, before their folders go.
    QTemporaryDir root;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    Sandbox() {
        // Each variable's name is also its folder's name under the root, which is why socket() and
        // vesk() can build their paths from it.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
            const QString folder = root.filePath(QString::fromLatin1(name));
            QDir().mkpath(folder);
            // Access for the owner alone is what the XDG rules demand of the runtime folder, and
            // Qt warns about other permissions.
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            environment.insert(QString::fromLatin1(name), folder);
        }
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("BRINDLECOVE_AUDIO_OUTPUT"), QStringLiteral("null"));
    }
    stdfs::path socket() const { return root.filePath(QStringLiteral("XDG_RUNTIME_DIR/brindlecove/instance.socket")).toStdString(); }
    // Counts the entries directly in the private TMPDIR whose names start with "Vesk". Other
    // programs' temporary files cannot disturb the count, because the folder belongs to this
    // sandbox.
    int vesk() const {
        int count = 0;
        for (const auto& entry : stdfs::directory_iterator(root.filePath(QStringLiteral("TMPDIR")).toStdString()))
            if (entry.path().filename().string().rfind("Vesk", 0) == 0) ++count;
        return count;
    }
};

// Three launches share one sandbox and so one socket path. The second must end by itself with
// status 0 while the first keeps running, the first must then leave on SIGTERM with nothing behind
// it, and the third must be able to listen again.
TEST(Program, ALaterLaunchHandsOverAndSigtermQuitsCleanly) {
    Sandbox box;
    QProcess first;
    first.setProcessEnvironment(box.environment);
    first.start(kProgram, {});
    ASSERT_TRUE(first.waitForStarted(10000));
    // The socket file is the sign that the first instance can take a handover. Starting the second
    // launch earlier could let it become the main instance.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stdfs::exists(box.socket()); }, 30000)) << "the window listens";

    QProcess second;
    second.setProcessEnvironment(box.environment);
    // Gives the relative argument a working folder different from the first process's. No such
    // file is created: the test checks only that the launch hands over and exits, not what is
    // opened.
    second.setWorkingDirectory(box.root.path());
    second.start(kProgram, {QStringLiteral("relative.wav")});
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    // Shows that the second launch ended because another instance was there, and did not replace
    // it.
    EXPECT_EQ(first.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(box.vesk(), 0) << "no work folder left";

    // The dead instance's socket file is taken over by the next launch.
    QProcess third;
    third.setProcessEnvironment(box.environment);
    third.start(kProgram, {});
    ASSERT_TRUE(third.waitForStarted(10000));
    // The old socket went with the first window: it listens once it is up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stdfs::exists(box.socket()); }, 30000)) << "the third window listens";
    EXPECT_EQ(third.state(), QProcess::Running);
    // On Unix, terminate() sends SIGTERM, so this ends the third launch the way the first one
    // ended.
    third.terminate();
    ASSERT_TRUE(third.waitForFinished(30000));
    EXPECT_EQ(third.exitCode(), 0);
}

// The offscreen platform set by the sandbox has to go too, or the program would start without
// needing a display.
TEST(Program, WithoutADisplayItSaysSoAndExitsWithOne) {
    Sandbox box;
    QProcessEnvironment environment = box.environment;
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) environment.remove(QString::fromLatin1(name));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(kProgram, {});
    ASSERT_TRUE(program.waitForFinished(20000));
    // NormalExit rules out death by a signal, such as the abort Qt raises when no platform plugin
    // loads. The exit code means something only after a normal exit.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_TRUE(program.readAllStandardError().contains("no display could be reached"));
}

// The window on an X server of its own that goes away while a recording is
// open and being cleaned (a session that stops its display server): the
// process ends with Qt's status 1, not a crash, and leaves neither the
// decoded copy nor its socket.
TEST(Program, TheDisplayGoingAwayLeavesNoWorkFolderNorSocket) {
    if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("sox")).isEmpty())
        GTEST_SKIP() << "needs Xvfb and sox";
    Sandbox box;
    const QString recording = box.root.filePath(QStringLiteral("talk.wav"));
    // Two minutes of stereo noise at 48 kHz, 48000 * 2 * 120 = 11,520,000 samples, so that the
    // cleaning has real work when the display disappears.
    ASSERT_EQ(QProcess::execute(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                                        QStringLiteral("-c"), QStringLiteral("2"), recording,
                                                        QStringLiteral("synth"), QStringLiteral("120"),
                                                        QStringLiteral("pinknoise")}),
              0);
    QProcess server;
    // With -displayfd 1, Xvfb picks a free display number itself and writes it to its standard
    // output once it is ready. Tests running side by side thus cannot collide on a fixed number.
    server.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                                          QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                                          QStringLiteral("1280x800x24"), QStringLiteral("-noreset")});
    ASSERT_TRUE(server.waitForStarted(10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return server.canReadLine(); }, 20000)) << "Xvfb names its display";
    // The line holds only the number and a line break: "5\n" becomes ":5".
    const QString display = QStringLiteral(":") + QString::fromLatin1(server.readLine()).trimmed();

    QProcessEnvironment environment = box.environment;
    // Overrides the sandbox's offscreen choice, since only a real X connection can be lost.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DISPLAY"), display);
    // Cuts the links to the desktop session running the tests, so that the private X server is the
    // only one the program depends on.
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("SESSION_MANAGER"));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(kProgram, {recording});
    ASSERT_TRUE(program.waitForStarted(10000));
    const stdfs::path stores = box.root.filePath(QStringLiteral("XDG_CACHE_HOME/brindlecove/EnhancedAudio")).toStdString();
    // Waits for both signs of work: a Vesk folder in TMPDIR and something inside the EnhancedAudio
    // folder. The exists() test must come before is_empty(), which throws on a missing path.
    const bool cleaning = QTest::qWaitFor([&] { return box.vesk() > 0 && stdfs::exists(stores) && !stdfs::is_empty(stores); },
                                          60000);
    // EXPECT and not ASSERT, so that the display is still taken away and the exit checked when
    // this wait runs out.
    EXPECT_TRUE(cleaning) << "the recording was opened and its cleaning began";
    EXPECT_TRUE(stdfs::exists(box.socket()));
    ::kill(static_cast<pid_t>(server.processId()), SIGKILL);
    // Collects the killed server first, so the wait for the program begins when the display is
    // certainly gone.
    server.waitForFinished(10000);
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 1);
    EXPECT_EQ(box.vesk(), 0) << "no work folder left";
    EXPECT_FALSE(stdfs::exists(box.socket()));
}

// Covers a file that is absent, one that is valid and one with bad bytes, then the texts shipped
// in the source tree. The first and third must give the same fixed sentence.
TEST(InformationText, ResourcesReadAsUtf8OrTheMissingSentence) {
    QTemporaryDir folder;
    const stdfs::path resources = folder.path().toStdString();
    using bc::housekeeping::InformationTopic;
    using bc::housekeeping::informationText;
    EXPECT_EQ(informationText(bc::housekeeping::InformationTopic::privacy, resources), bc::housekeeping::kMissingInformationText);
    // The unnamed stream closes at the end of its statement, so the text is on disk before it is
    // read. The tags and the three-byte dash must come back unchanged.
    std::ofstream(resources / "Privacy.txt") << "Your recordings stay on this computer. \xE2\x80\x94 <b>plain</b>";
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain "(" and no continuation byte, so
    // the file is not valid UTF-8.
    std::ofstream(resources / "ThirdPartyNotices.txt") << "broken \xC3\x28 bytes";
    EXPECT_EQ(informationText(bc::housekeeping::InformationTopic::privacy, resources),
              "Your recordings stay on this computer. \xE2\x80\x94 <b>plain</b>");
    // One bad sequence rejects the whole text; the readable words around it are not shown.
    EXPECT_EQ(informationText(bc::housekeeping::InformationTopic::notices, resources), bc::housekeeping::kMissingInformationText);
    // The shipped texts are there and readable.
    const stdfs::path shipped = stdfs::path(BRINDLECOVE_SOURCE_DIR) / "resources";
    EXPECT_NE(informationText(bc::housekeeping::InformationTopic::privacy, shipped), bc::housekeeping::kMissingInformationText);
    // Looking for a name the notices must contain also proves that the real file was read, as a
    // comparison with the fallback sentence alone would not.
    EXPECT_NE(informationText(bc::housekeeping::InformationTopic::notices, shipped).find("FFmpeg"), std::string::npos);
}

}  // namespace
