// The update check against a scripted server on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "BrindlecoveDirect/Housekeeping/UpdateChecker.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/TaskHandle.h"
#include "support/LoopbackHttpServer.h"

namespace bc::housekeeping {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using namespace std::chrono_literals;

constexpr const char* kUnreachable = "Couldn’t reach the update service. Check your internet connection.";
constexpr const char* kUnreadable = "Couldn’t check for updates right now.";

// What a finished check leaves behind. checkingAfter starts true, so an Outcome that was not
// filled in fails the tests instead of passing as idle.
struct Outcome {
    std::optional<std::string> message;
    std::optional<std::string> download;
    bool checkingAfter = true;
};

// Runs one check to its end. The true given to httpFetch is what lets the plain http address of
// the loopback server be asked, and the 500ms limit keeps a stalled reply from holding up the
// test.
Outcome checkAgainst(const std::string& base, const std::string& current) {
    ManualExecutor executor;
    UpdateChecker checker(base, UpdateChecker::httpFetch(true, 500ms), "https");
    auto task = spawn(executor, checker.check(current));
    bool sawChecking = false;
    executor.runUntil([&] {
        // isChecking is false again once the task is done, so it is sampled between the executor's
        // steps and latched; a single look after the loop would miss it.
        sawChecking = sawChecking || checker.isChecking();
        return task.done();
    });
    EXPECT_TRUE(sawChecking);
    return {checker.message(), task.get(), checker.isChecking()};
}

TEST(UpdateCheckerTest, RepliesTable) {
    struct Case {
        const char* name;
        HttpResponse response;
        const char* current;
        const char* message;
        bool download;
    };
    const auto json = [](int status, std::string body) { return HttpResponse::text(status, std::move(body)); };
    const std::string valid = R"({"version":"1.10","download":"https://example.invalid/brindlecove-1.10.deb"})";
    auto stall = json(200, valid);
    stall.cutInBody = 4;
    stall.cut = HttpResponse::Cut::stall;
    auto redirect = json(302, "");
    redirect.headers = {{"Location", "http://127.0.0.1:1/v1/version"}};
    // Two failures are told apart: kUnreachable when the transfer itself is given up (too large,
    // redirected to http, stalled), kUnreadable when a reply arrived but its fields cannot be
    // used. The oversized case puts 71,680 spaces before valid JSON; leading spaces are legal
    // there, so only the size can be what refuses it.
    const Case cases[] = {
        {"newer by digit runs", json(200, valid), "1.9", "Brindlecove 1.10 is available.", true},
        {"status not looked at", json(500, valid), "1.9", "Brindlecove 1.10 is available.", true},
        {"same version", json(200, valid), "1.10", "You have the latest version (1.10).", false},
        {"older", json(200, valid), "2.0", "You have the latest version (2.0).", false},
        {"only a version", json(200, R"({"version":"2.0"})"), "1.0", kUnreadable, false},
        {"not JSON", json(200, "<html>Service unavailable</html>"), "1.0", kUnreadable, false},
        {"numeric version", json(200, R"({"version":2,"download":"https://example.invalid/d"})"), "1.0", kUnreadable,
         false},
        {"download not https", json(200, R"({"version":"2.0","download":"http://example.invalid/d"})"), "1.0",
         kUnreadable, false},
        {"download another scheme", json(200, R"({"version":"2.0","download":"file:///bin/sh"})"), "1.0", kUnreadable,
         false},
        {"oversized reply", json(200, std::string(70 * 1024, ' ') + valid), "1.0", kUnreachable, false},
        {"redirect to http", redirect, "1.0", kUnreachable, false},
        {"stalled reply", stall, "1.0", kUnreachable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> targets;
        // targets and mutex are declared before the server so that they outlive it, since its
        // handler writes to them by reference. The lock covers a handler that runs on another
        // thread than the test.
        std::mutex mutex;
        test::LoopbackHttpServer server([&](const HttpRequest& request) {
            std::lock_guard lock(mutex);
            targets.push_back(request.method + " " + request.target);
            return c.response;
        });
        const auto outcome = checkAgainst(server.url("/api"), c.current);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_EQ(outcome.download.has_value(), c.download);
        EXPECT_FALSE(outcome.checkingAfter);
        std::lock_guard lock(mutex);
        ASSERT_FALSE(targets.empty());
        EXPECT_EQ(targets[0], "GET /api/v1/version");
    }
}

TEST(UpdateCheckerTest, NoServiceIsSaidAsSuchARefusedConnectionCannotBeReached) {
    // The server is started only to learn a free port and is gone at the closing brace, so a
    // connection to that port is refused.
    int port = 0;
    {
        test::LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse::text(200); });
        port = server.port();
    }
    EXPECT_EQ(checkAgainst("http://127.0.0.1:" + std::to_string(port) + "/", "1.0").message, kUnreachable);
    ManualExecutor executor;
    {
        // This build's default, no service: said as such, nobody is asked.
        bool asked = false;
        // The stub would answer with version 9, newer than 1.0, so asking it anyway would show in
        // the message, in the task's result and in asked.
        UpdateChecker none("", [&asked](const std::string&, const CancellationCheck&) {
            asked = true;
            return UpdateChecker::Reply{200, R"({"version":"9","download":"https://example.org/"})"};
        });
        EXPECT_FALSE(none.hasService());
        auto task = spawn(executor, none.check("1.0"));
        executor.runUntil([&] { return task.done(); });
        EXPECT_EQ(none.message(), "This build of Brindlecove has no update service to check with.");
        EXPECT_EQ(task.get(), std::nullopt);
        EXPECT_FALSE(asked);
    }
    // Outside tests only https may be asked.
    UpdateChecker checker("http://127.0.0.1:1", UpdateChecker::httpFetch(false, 500ms));
    auto task = spawn(executor, checker.check("1.0"));
    executor.runUntil([&] { return task.done(); });
    EXPECT_EQ(checker.message(), kUnreachable);
    checker.clearMessage();
    EXPECT_FALSE(checker.message());
}

TEST(UpdateCheckerTest, VersionOrderAndRequestAddress) {
    // Runs of digits compare as numbers: 10 beats 9 although the character 1 sorts first, and 02
    // equals 2. A version that goes on after a common start is the newer one, and letters decide
    // when the numbers are equal.
    EXPECT_GT(UpdateChecker::compareVersions("1.10", "1.9"), 0);
    EXPECT_LT(UpdateChecker::compareVersions("1.9", "1.10"), 0);
    EXPECT_EQ(UpdateChecker::compareVersions("1.02", "1.2"), 0);
    EXPECT_LT(UpdateChecker::compareVersions("1.2", "1.2.1"), 0);
    EXPECT_GT(UpdateChecker::compareVersions("2.0b", "2.0a"), 0);
    EXPECT_GT(UpdateChecker::compareVersions("10", "9"), 0);
    EXPECT_EQ(UpdateChecker::versionURL("https://updates.example/api"), "https://updates.example/api/v1/version");
    // A slash at the end of the base is absorbed, so both spellings of the base give the same
    // address.
    EXPECT_EQ(UpdateChecker::versionURL("https://updates.example/api/"), "https://updates.example/api/v1/version");
}

}  // namespace
}  // namespace bc::housekeeping
