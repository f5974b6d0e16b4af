// A run killed while it copies a finished export to another volume leaves
// its copy beside the destination, in a hidden work folder; the next export
// to that folder removes it. Its own program: it forks before any thread.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

TEST(CrossVolumeKill, TheNextExportToTheFolderRemovesWhatAKilledCopyLeft) {
    struct stat shm {}, temporary {};
    if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0 ||
        ::stat(fs::temporaryRoot().c_str(), &temporary) != 0 || shm.st_dev == temporary.st_dev)
        GTEST_SKIP() << "no second volume to export to";
    const auto scratch = fs::TemporaryFolder::create("kill-test-");
    const auto folder = std::filesystem::path("/dev/shm") / scratch.path().filename();
    std::filesystem::create_directory(folder);
    struct Removed {
        std::filesystem::path path;
        ~Removed() { std::filesystem::remove_all(path); }
    } removed{folder};

    // A large finished file (sparse: cheap to make, a while to copy).
    const auto finished = scratch.path() / "finished.wav";
    {
        const fs::UniqueFd file = fs::createExclusive(finished);
        ASSERT_EQ(::ftruncate(file.get(), off_t{1} << 29), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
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
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy ended before it was killed";
    ASSERT_FALSE(entriesStartingWith(folder, ".").empty());
    EXPECT_FALSE(fs::existsNoFollow(folder / "moved.wav"));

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

}  // namespace
}  // namespace bc::testing
