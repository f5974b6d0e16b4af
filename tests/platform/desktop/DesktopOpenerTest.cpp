// The desktop's opener as stand-in scripts: which of its ends count as a
// failure, and that the address reaches it as one argument.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/desktop/DesktopOpener.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::desktop {
namespace {

class DesktopOpenerTest : public ::testing::Test {
protected:
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("VeskMedia-");

    // A stand-in that marks its end, however it ends.
    std::string script(const std::string& name, const std::string& body, bool executable = true) {
        const auto path = folder.path() / name;
        std::ofstream(path) << "#!/bin/sh\ntrap 'touch \"" << (folder.path() / "done").string() << "\"' EXIT\n"
                            << body << "\n";
        ::chmod(path.c_str(), executable ? 0700 : 0600);
        return path.string();
    }

    struct Outcome {
        bool failed = false;
        bool ended = false;
    };
    // Runs the opener until it says it ended or failure is heard.
    Outcome open(const std::string& opener, const std::string& address = "/tmp") {
        Outcome outcome;
        openWithDesktop(address, [&] { outcome.failed = true; }, opener);
        QElapsedTimer clock;
        clock.start();
        const auto done = folder.path() / "done";
        while (clock.elapsed() < 5000 && !outcome.failed && !std::filesystem::exists(done))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        outcome.ended = outcome.failed || std::filesystem::exists(done);
        // What arrives after the end is heard too.
        clock.restart();
        while (clock.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::filesystem::remove(done);
        return outcome;
    }
};

TEST_F(DesktopOpenerTest, FailureIsANonzeroEndOrTheOpenersNoMethodSentence) {
    struct Case {
        const char* name;
        std::string body;
        bool failed;
    };
    const Case cases[] = {
        // xdg-open without a file manager or browser: its words and status 3.
        {"no-method", "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 3", true},
        {"silent-failure", "exit 4", true},
        {"said-but-zero", "echo \"xdg-open: no method available for opening '$1'\" >&2; exit 0", true},
        {"opened", "exit 0", false},
        // A chatty program on the inherited stream neither blocks nor fails it.
        {"chatty", "i=0; while [ $i -lt 3000 ]; do echo 'Gtk-WARNING: a long line of what GTK says at start-up'"
                   " >&2; i=$((i+1)); done; exit 0",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = open(script(c.name, c.body));
        EXPECT_TRUE(outcome.ended);
        EXPECT_EQ(outcome.failed, c.failed);
    }
}

TEST_F(DesktopOpenerTest, AnOpenerThatIsMissingOrCannotStartFails) {
    EXPECT_TRUE(open((folder.path() / "absent").string()).failed);
    EXPECT_TRUE(open("brindlecove-no-such-opener").failed);
    EXPECT_TRUE(open(script("not-executable", "exit 0", false)).failed);
}

TEST_F(DesktopOpenerTest, TheAddressIsOneArgumentAndNoShellReadsIt) {
    const auto said = folder.path() / "said";
    const auto opener = script("echo", "printf '%s|%s' \"$#\" \"$1\" > '" + said.string() + "'");
    const std::string address = "file:///tmp/a b;$(touch x)`id`";
    EXPECT_FALSE(open(opener, address).failed);
    std::ifstream in(said);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "1|" + address);
}

}  // namespace
}  // namespace bc::desktop
