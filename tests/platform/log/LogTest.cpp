#include "platform/log/Log.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bc {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// Sending to a Unix datagram socket needs write permission on its path, so the check asks for W_OK
// and not mere existence.
bool journalRuns() { return ::access(kJournalSocket, W_OK) == 0; }

TEST(Log, WritesLevelSubsystemCategoryAndMessageToStderrWithoutJournal) {
    if (journalRuns()) GTEST_SKIP() << "a journal runs here; messages go there";
    struct Case {
        LogLevel level;
        const char* levelName;
    };
    for (const Case& c : {Case{LogLevel::debug, "debug"}, Case{LogLevel::info, "info"},
                          Case{LogLevel::notice, "notice"}, Case{LogLevel::error, "error"},
                          Case{LogLevel::fault, "fault"}}) {
        ::testing::internal::CaptureStderr();
        log(c.level, "com.brindlecove.media", "decoding", "Opened the file.");
        const std::string written = ::testing::internal::GetCapturedStderr();
        // The whole line is compared, so the level names, the spacing, the process id and the
        // final newline are all fixed by this test.
        EXPECT_EQ(written, "brindlecove[" + std::to_string(::getpid()) + "] " + c.levelName +
                               " com.brindlecove.media/decoding: Opened the file.\n");
    }
}

// Stands in for journald where none runs (containers, build machines): binds
// the journal's socket and decodes the native protocol's datagrams.
class FakeJournal {
public:
    static std::optional<FakeJournal> start() {
        // An existing socket belongs to someone else and is neither replaced nor, later, unlinked.
        if (std::filesystem::exists(kJournalSocket)) return std::nullopt;
        FakeJournal journal;
        for (const char* folder : {"/run/systemd", "/run/systemd/journal"}) {
            // Only folders that mkdir really made are noted, each put in front of the last, so the
            // destructor meets the child before its parent.
            if (::mkdir(folder, 0755) == 0) journal.createdFolders_.insert(journal.createdFolders_.begin(), folder);
        }
        journal.fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, kJournalSocket);
        // On failure bound_ is still false, so the local object's destructor closes the descriptor
        // and removes the new folders but leaves the socket path alone.
        if (journal.fd_ < 0 || ::bind(journal.fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return std::nullopt;
        journal.bound_ = true;
        // Without a limit, receive() would block forever if the expected entry never came; after
        // two seconds recv fails instead.
        const timeval timeout{2, 0};
        ::setsockopt(journal.fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return journal;
    }

    // start() returns its local by moving it, and that local is then destroyed. It must be left
    // with nothing to close, unlink or remove, or the socket would vanish before the test used it.
    FakeJournal(FakeJournal&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), bound_(std::exchange(other.bound_, false)),
          createdFolders_(std::move(other.createdFolders_)) {
        other.createdFolders_.clear();
    }
    // The socket has to go before the folders, since rmdir refuses a folder that is not empty.
    ~FakeJournal() {
        if (fd_ >= 0) ::close(fd_);
        if (bound_) ::unlink(kJournalSocket);
        for (const std::string& folder : createdFolders_) ::rmdir(folder.c_str());
    }

    // The next entry whose MESSAGE is `message` (other programs may log meanwhile).
    std::optional<std::map<std::string, std::string>> receive(const std::string& message) {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            ssize_t size = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (size < 0) return std::nullopt;
            auto fields = decode(std::string(buffer.data(), std::size_t(size)));
            if (fields["MESSAGE"] == message) return fields;
        }
    }

private:
    FakeJournal() = default;

    static std::map<std::string, std::string> decode(const std::string& datagram) {
        std::map<std::string, std::string> fields;
        std::size_t at = 0;
        while (at < datagram.size()) {
            std::size_t end = datagram.find('\n', at);
            if (end == std::string::npos) break;
            std::size_t equals = datagram.find('=', at);
            // The equals sign counts only before the line's end; one found further on belongs to a
            // later field or to a binary value.
            if (equals != std::string::npos && equals < end) {
                fields[datagram.substr(at, equals - at)] = datagram.substr(equals + 1, end - equals - 1);
                at = end + 1;
                continue;
            }
            // KEY\n, 64-bit little-endian length, value, \n (values holding newlines).
            std::string key = datagram.substr(at, end - at);
            std::uint64_t length = 0;
            // The length takes the eight bytes after the newline. For "MESSAGE\n", end is 7, the
            // length fills bytes 8 to 15 and the value starts at 16, which is end + 9. A datagram
            // too short for that ends the decoding.
            if (end + 9 > datagram.size()) break;
            // Goes from the last byte to the first, because the first is the least significant:
            // bytes 22, 0, 0 and so on give 22.
            for (int i = 7; i >= 0; --i) length = (length << 8) | std::uint8_t(datagram[end + 1 + std::size_t(i)]);
            fields[key] = datagram.substr(end + 9, std::size_t(length));
            at = end + 9 + std::size_t(length) + 1;
        }
        return fields;
    }

    int fd_ = -1;
    bool bound_ = false;
    std::vector<std::string> createdFolders_;
};

TEST(Log, SendsFieldsAndPriorityToTheJournal) {
    std::optional<FakeJournal> journal = FakeJournal::start();
    if (!journal) GTEST_SKIP() << "a real journal runs here, or its socket cannot be stood in for";
    struct Case {
        LogLevel level;
        const char* priority;
    };
    for (const Case& c : {Case{LogLevel::debug, "7"}, Case{LogLevel::info, "6"}, Case{LogLevel::notice, "5"},
                          Case{LogLevel::error, "3"}, Case{LogLevel::fault, "2"}}) {
        // The process id and the priority make each message distinct, so receive() can pick it out
        // from other programs' entries.
        const std::string message = "Entry " + std::to_string(::getpid()) + " at priority " + c.priority;
        ::testing::internal::CaptureStderr();
        log(c.level, "com.brindlecove.store", "resume", message);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "journal entries do not go to stderr";
        // The datagram already waits in the socket's queue, so one thread can log first and
        // receive afterwards.
        auto fields = journal->receive(message);
        ASSERT_TRUE(fields.has_value()) << message;
        EXPECT_EQ((*fields)["PRIORITY"], c.priority);
        EXPECT_EQ((*fields)["SYSLOG_IDENTIFIER"], "brindlecove");
        EXPECT_EQ((*fields)["SUBSYSTEM"], "com.brindlecove.store");
        EXPECT_EQ((*fields)["CATEGORY"], "resume");
    }

    // Newlines and NUL bytes travel unchanged.
    const std::string odd = "two\nlines " + std::to_string(::getpid()) + std::string(" and a \0 byte", 13);
    // The newline rules out the KEY=value form, so this entry goes through the length-prefixed
    // branch of decode().
    log(LogLevel::notice, "s", "c", odd);
    EXPECT_TRUE(journal->receive(odd).has_value());
}

TEST(Log, AcceptsAnyMessageBytesOnStderr) {
    if (journalRuns()) GTEST_SKIP() << "a journal runs here; messages go there";
    ::testing::internal::CaptureStderr();
    // The explicit length of 22 keeps the part after the NUL, where a plain C string would end.
    const std::string message("two\nlines and a \0 byte", 22);
    log(LogLevel::notice, "", "", message);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(message), std::string::npos);
}

}  // namespace
}  // namespace bc
