// A download killed with SIGKILL at any point (after k recorded segments,
// in the middle of writing one, during verification) is finished by the
// next downloader byte for byte, fetching only the ranges the killed one had
// not recorded. Its own program: it forks while the server's threads run,
// and no other test's threads should exist then.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "DownloadTestSupport.h"
#include "ModelDelivery/Downloader/ModelDownloader.h"
#include "ModelDelivery/Downloader/ResumeRecord.h"
#include "platform/fs/TemporaryFolder.h"
#include "support/LoopbackHttpServer.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;
using test::HttpRequest;
using test::LoopbackHttpServer;

constexpr std::int64_t kSegment = 64 * 1024;

// Set by the child's events once verification has begun.
std::atomic<bool> verifying{false};

// Kills its own process at a chosen step of the staging work.
class KillingIo : public StagingIo {
public:
    enum class At { afterRecord, inWrite, inVerification };
    KillingIo(At at, int count) : at_(at), count_(count) {}

    void writeRecord(const fsys::path& path, std::string_view bytes) override {
        StagingIo::writeRecord(path, bytes);
        // The first record is the fresh one of prepare; segments follow.
        if (at_ == At::afterRecord && records_++ == count_) ::raise(SIGKILL);
    }
    void writeAt(int fd, std::int64_t offset, std::string_view bytes) override {
        if (at_ == At::inWrite && writes_++ == count_) {
            StagingIo::writeAt(fd, offset, bytes.substr(0, bytes.size() / 2));
            ::raise(SIGKILL);
        }
        StagingIo::writeAt(fd, offset, bytes);
    }
    std::size_t readAt(int fd, std::int64_t offset, void* buffer, std::size_t size) override {
        if (at_ == At::inVerification && verifying && reads_++ == count_) ::raise(SIGKILL);
        return StagingIo::readAt(fd, offset, buffer, size);
    }

private:
    At at_;
    int count_;
    int records_ = 0;
    int writes_ = 0;
    int reads_ = 0;
};

struct Served {
    std::vector<DownloadFile> files;
    std::map<std::string, std::shared_ptr<const std::string>> byTarget;
};

Served model() {
    Served served;
    const std::pair<const char*, std::size_t> entries[] = {{"encoder/weights.bin", 13 * kSegment + 77},
                                                           {"decoder/weights.bin", 9 * kSegment}};
    std::uint32_t seed = 40;
    for (const auto& [path, size] : entries) {
        std::string content = test::bytesOf(size, seed++);
        served.files.push_back(test::entryFor(path, content));
        served.byTarget["/v3/" + std::string(path)] = std::make_shared<const std::string>(std::move(content));
    }
    return served;
}

DownloaderSettings settings(std::shared_ptr<StagingIo> io) {
    DownloaderSettings s;
    s.segmentBytes = kSegment;
    s.parallel = 4;
    s.policy.allowLoopbackHttp = true;
    s.waitForNetwork = false;
    s.availableBytes = [](const fsys::path&) { return std::optional<std::uint64_t>(1ull << 40); };
    s.io = std::move(io);
    return s;
}

TEST(CrashResume, KilledDownloadsFinishFetchingOnlyWhatWasNotRecorded) {
    const Served served = model();
    LoopbackHttpServer server(test::serveFiles(served.byTarget));
    struct Kill {
        KillingIo::At at;
        int count;
    };
    std::vector<Kill> kills;
    for (const int k : {0, 1, 3, 7, 12, 20}) kills.push_back({KillingIo::At::afterRecord, k});
    for (const int k : {2, 25, 60}) kills.push_back({KillingIo::At::inWrite, k});
    for (const int k : {0, 1}) kills.push_back({KillingIo::At::inVerification, k});

    for (const Kill& kill : kills) {
        SCOPED_TRACE(::testing::Message() << "kill point " << static_cast<int>(kill.at) << "/" << kill.count);
        fs::TemporaryFolder scratch = fs::TemporaryFolder::create("CrashResume-");
        const fsys::path staging = scratch.path() / "v3-download";

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                ModelDownloader downloader(served.files, server.url("/v3"), staging,
                                           settings(std::make_shared<KillingIo>(kill.at, kill.count)));
                downloader.run(
                    [](const DownloadEvent& event) {
                        if (std::holds_alternative<download_event::Verifying>(event)) verifying = true;
                    },
                    {});
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(0);  // finished without reaching the kill point
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

        // Whatever instant it died at, the record reads back whole.
        const auto record = ResumeRecord::read(staging / kResumeRecordName);
        ASSERT_TRUE(record);
        std::set<std::pair<std::string, std::int64_t>> recorded;
        for (const auto& [path, indices] : record->done) {
            for (const std::int64_t index : indices) recorded.insert({path, index});
        }
        std::int64_t segments = 0;
        for (const auto& file : served.files) {
            const std::int64_t count = segmentCount(file.bytes, kSegment);
            segments += count;
            if (record->isVerified(file.path)) {
                for (std::int64_t i = 0; i < count; ++i) recorded.insert({file.path, i});
            }
        }

        // Requests the child sent just before it died may still be unread,
        // some on connections the server has not even accepted yet: the
        // resumed download gets a server of its own, whose log holds its
        // requests only.
        LoopbackHttpServer resumed(test::serveFiles(served.byTarget));
        ModelDownloader again(served.files, resumed.url("/v3"), staging, settings(StagingIo::posix()));
        int retries = 0;
        again.run([&](const DownloadEvent& e) { retries += std::holds_alternative<download_event::Retrying>(e); }, {});
        EXPECT_EQ(retries, 0);
        for (const auto& file : served.files) {
            EXPECT_EQ(test::readAll(staging / file.path), *served.byTarget.at("/v3/" + file.path)) << file.path;
        }
        std::set<std::pair<std::string, std::int64_t>> fetched;
        for (const HttpRequest& request : resumed.requests()) {
            const std::string path = request.target.substr(4);
            const std::int64_t index = request.range()->first / kSegment;
            EXPECT_TRUE(fetched.insert({path, index}).second) << path << " " << index << " twice";
            EXPECT_FALSE(recorded.count({path, index})) << path << " " << index << " was recorded already";
        }
        EXPECT_EQ(static_cast<std::int64_t>(fetched.size() + recorded.size()), segments);
    }
}

}  // namespace
}  // namespace bc
