// A run killed while it copies a finished export to another volume leaves
// its copy beside the destination, in a hidden work folder; the next export
// to that folder removes it. Its own program: it forks before any thread.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <fstream>
#include <thread>

#include "ExportFixtures.h"
#include "Processing/Export/ExportPaths.h"
#include "Processing/Export/MediaExport.h"
#include "platform/fs/SafeFiles.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {
namespace {

// The hidden work folder's copy, once it exists.
bool copyAppeared(const std::filesystem::path& folder) {
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kBesideWorkPrefix) && fs::existsNoFollow(it->path() / "cleaned.wav")) return true;
    }
    return false;
}

// A folder on a second volume (/dev/shm) with the copy a run killed while
// moving a finished export there left in it; none when there is no such volume.
struct KilledCopy {
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("kill-test-");
    std::filesystem::path folder;
    ~KilledCopy() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
};

std::unique_ptr<KilledCopy> killedCopy() {
    struct stat shm {}, temporary {};
    if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0 ||
        ::stat(fs::temporaryRoot().c_str(), &temporary) != 0 || shm.st_dev == temporary.st_dev)
        return nullptr;
    auto made = std::make_unique<KilledCopy>();
    const auto& scratch = made->scratch;
    made->folder = std::filesystem::path("/dev/shm") / scratch.path().filename();
    const auto& folder = made->folder;
    std::filesystem::create_directory(folder);
    // A large finished file (sparse: cheap to make, a while to copy).
    const auto finished = scratch.path() / "finished.wav";
    {
        const fs::UniqueFd file = fs::createExclusive(finished);
        if (::ftruncate(file.get(), off_t{1} << 29) != 0) return nullptr;
    }
    const pid_t child = ::fork();
    if (child < 0) return nullptr;
    if (child == 0) {
        try {
            moveIntoPlace(finished, folder / "moved.wav");
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!copyAppeared(folder) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the copy ended before it was killed";
    EXPECT_FALSE(entriesStartingWith(folder, ".").empty());
    EXPECT_FALSE(fs::existsNoFollow(folder / "moved.wav"));
    return made;
}


TEST(CrossVolumeKill, TheNextExportToTheFolderRemovesWhatAKilledCopyLeft) {
    const auto killed = killedCopy();
    if (!killed) GTEST_SKIP() << "no second volume to export to";
    if (::testing::Test::HasFailure()) return;
    const auto& folder = killed->folder;

    // A later export to the same folder (on the same other volume).
    MediaService media;
    const auto prepared = media.prepare(stereoSpeechCaf(), std::nullopt);
    MediaExport::Steps steps;
    steps.render = [](const RenderRequest& r, const CancellationCheck&) { std::ofstream(r.destination) << "audio"; };
    ExportSettings settings;
    settings.destination = folder / "later.wav";
    MediaExport(media, steps).run(*prepared, settings);
    EXPECT_TRUE(fs::existsNoFollow(folder / "later.wav"));
    EXPECT_TRUE(entriesStartingWith(folder, ".").empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

// The folders in use beside destinations are recorded: the sweep at the
// next start finds what the killed copy left, with no export to that folder.
TEST(CrossVolumeKill, TheNextStartSweepsWhatAKilledCopyLeft) {
    const auto records = fs::TemporaryFolder::create("kill-records-");
    fs::setWorkRecordFolder(records.path());
    const auto killed = killedCopy();
    fs::setWorkRecordFolder({});
    if (!killed) GTEST_SKIP() << "no second volume to export to";
    if (::testing::Test::HasFailure()) return;
    EXPECT_EQ(fs::removeStaleRecordedFolders(records.path(), {kBesideWorkPrefix}), 1u);
    EXPECT_TRUE(entriesStartingWith(killed->folder, ".").empty());
    EXPECT_TRUE(std::filesystem::is_empty(records.path()));
}

}  // namespace
}  // namespace bc::testing
