// Stores across processes. A cleaning process killed with SIGKILL at
// arbitrary points: every chunk its store records as done holds exactly the
// engine's samples, the record is never lost or torn, and the next run cleans
// exactly the other chunks. A store open in another process is locked.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>
#include <thread>

#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Store/EnhancedStore.h"
#include "Processing/Store/StoreInUseFailure.h"
#include "StoreTestSupport.h"
#include "platform/fs/SafeFiles.h"

namespace bc {
namespace {

constexpr std::int64_t kFrames = 16'320'001;  // fast plan: 9 chunks; positions stay exact in float
const std::string kKey = "CRASH";

class CrashSafetyTest : public ::testing::Test {
protected:
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("crash-test-");
    std::filesystem::path root = scratch.path() / "EnhancedAudio";
    std::filesystem::path source = scratch.path() / "original.caf";
    std::filesystem::path folder = root / (kKey + "-dfn3");
    ChunkPlan plan{kFrames, SpeechModel::fast};

    std::unique_ptr<EnhancementService> service(ChannelEngineLoader loader) {
        EnhancementService::Configuration configuration;
        configuration.stores = EnhancedCache::Location{root, StorageProbe::system()};
        configuration.loadFastEngine = std::move(loader);
        return std::make_unique<EnhancementService>(std::move(configuration));
    }

    // Cleans in a child that tells `notify` when each engine call starts;
    // never returns in the child.
    pid_t startChild(int notify) {
        const pid_t child = ::fork();
        if (child != 0) return child;
        try {
            auto log = std::make_shared<storetest::EngineLog>();
            service(storetest::fakeLoader(log, storetest::doubled, [notify] {
                const char byte = 'c';
                (void)!::write(notify, &byte, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }))->prepareEnhanced(source, scratch.path() / "fast.pack", SpeechModel::fast, kKey, {});
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }

    // Reads the record without opening the store (opening would rewrite it).
    std::set<std::int64_t> verifiedDone() {
        std::set<std::int64_t> done;
        if (!std::filesystem::exists(folder / "state.json")) return done;
        const auto state = EnhancedStore::State::decode(fs::readFile(folder / "state.json", 1 << 20));
        EXPECT_TRUE(state) << "torn record";
        if (!state || state->done.empty()) return done;
        EXPECT_EQ(std::filesystem::file_size(folder / "enhanced.f32"), static_cast<std::uintmax_t>(kFrames * 4));
        done.insert(state->done.begin(), state->done.end());
        fs::UniqueFd file(::open((folder / "enhanced.f32").c_str(), O_RDONLY | O_CLOEXEC));
        for (const std::int64_t chunk : done) {
            const FrameRange kept = plan.keptRange(chunk);
            std::vector<float> samples(static_cast<std::size_t>(kept.end - kept.start));
            EXPECT_EQ(::pread(file.get(), samples.data(), samples.size() * 4, kept.start * 4),
                      static_cast<ssize_t>(samples.size() * 4));
            for (std::int64_t f = kept.start; f < kept.end; ++f)
                if (samples[static_cast<std::size_t>(f - kept.start)] != 2.0f * static_cast<float>(f)) {
                    ADD_FAILURE() << "chunk " << chunk << " recorded done but frame " << f << " is wrong";
                    break;
                }
        }
        return done;
    }
};

TEST_F(CrashSafetyTest, KilledCleaningLosesOnlyUnrecordedChunks) {
    storetest::writeSource(source, kFrames, 1, storetest::framePosition);
    std::mt19937 random(20261215);
    std::set<std::int64_t> done;
    int kills = 0;
    std::set<std::size_t> killedAt;  // how many chunks were done at each kill
    for (int round = 0; round < 40; ++round) {
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const pid_t child = startChild(pipeFds[1]);
        ::close(pipeFds[1]);
        // Kill somewhere in the first chunk or two of this run: before the
        // engine, while samples are written, synced or the record replaced.
        char byte;
        const bool started = ::read(pipeFds[0], &byte, 1) == 1;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 90'000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(pipeFds[0]);
        ASSERT_TRUE(started);
        const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        ASSERT_TRUE(finished || WIFSIGNALED(status)) << "child failed with " << WEXITSTATUS(status);
        if (!finished) {
            ++kills;
            killedAt.insert(done.size());
        }
        const auto now = verifiedDone();
        for (const std::int64_t chunk : done) EXPECT_TRUE(now.count(chunk)) << "chunk " << chunk << " was lost";
        done = now;
        if (finished || static_cast<std::int64_t>(done.size()) == plan.count) break;
    }

    // The next run cleans exactly the chunks not recorded, and all reads back.
    auto log = std::make_shared<storetest::EngineLog>();
    service(storetest::fakeLoader(log))->prepareEnhanced(source, scratch.path() / "fast.pack", SpeechModel::fast, kKey, {});
    std::set<std::int64_t> cleanedAgain;
    for (const auto& [first, times] : log->windows) {
        EXPECT_EQ(times, 1);
        cleanedAgain.insert(first / plan.stride);
    }
    for (std::int64_t chunk = 0; chunk < plan.count; ++chunk)
        EXPECT_NE(done.count(chunk), cleanedAgain.count(chunk)) << "chunk " << chunk;
    EXPECT_EQ(static_cast<std::int64_t>(verifiedDone().size()), plan.count);
    EXPECT_GE(kills, 5);
    std::cout << "kills survived: " << kills << " (at " << killedAt.size() << " different done counts)\n";
    RecordProperty("kills", kills);
}

TEST_F(CrashSafetyTest, AStoreOpenInAnotherProcessIsNeitherOpenedNorWipedHere) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        try {
            EnhancedStore store(folder, kFrames, 1, plan, "tag", true);
            store.write(0, 0, std::vector<float>(8, 3.0f));
            store.markDone(0);
            const char byte = 'r';
            (void)!::write(ready[1], &byte, 1);
            ::pause();
        } catch (...) {
        }
        ::_exit(2);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);

    EXPECT_THROW(EnhancedStore(folder, kFrames, 1, plan, "other tag", true), StoreInUseFailure);
    EnhancedCache::removeAll(EnhancedCache::Location{root, StorageProbe::system()}, {});
    EXPECT_TRUE(std::filesystem::exists(folder / "enhanced.f32"));

    // Once that process is gone (even killed), the store opens and resumes.
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EnhancedStore resumed(folder, kFrames, 1, plan, "tag", true);
    EXPECT_EQ(resumed.done(), std::set<std::int64_t>{0});
    EXPECT_EQ(resumed.read(0, 0, 1).front(), 3.0f);
}

}  // namespace
}  // namespace bc
