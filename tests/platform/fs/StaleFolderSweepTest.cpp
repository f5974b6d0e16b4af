// The start-up sweep of stale temporary folders: folders of processes that
// ended without cleaning up go; those of live processes stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fs/ExitRemoval.h"
#include "platform/fs/TemporaryFolder.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

namespace bc::fs {
namespace {

// A folder made and held by another process until finish(), which ends
// that process without cleaning up, as a crash or a kill would.
struct Holder {
    pid_t child = -1;
    int finishWrite = -1;
    std::filesystem::path folder;
    void finish() {
        (void)!::write(finishWrite, "x", 1);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
};

Holder holdInChild(const std::function<TemporaryFolder()>& make, const std::filesystem::path& parent) {
    int ready[2], finish[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(finish), 0);
    Holder holder;
    holder.child = ::fork();
    EXPECT_GE(holder.child, 0);
    if (holder.child == 0) {
        auto held = make();
        std::ofstream(held.path() / "cleaned.wav") << "copy";
        const auto name = held.path().filename().string();
        (void)!::write(ready[1], name.data(), name.size());
        char byte;
        (void)!::read(finish[0], &byte, 1);
        ::_exit(0);
    }
    char buffer[128] = {};
    const auto got = ::read(ready[0], buffer, sizeof buffer);
    EXPECT_GT(got, 0);
    holder.finishWrite = finish[1];
    holder.folder = parent / std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    return holder;
}


TEST(StaleFolderSweepTest, SparesLiveHoldersAndRemovesTheRest) {
    auto root = TemporaryFolder::create("SweepTest-");
    // A folder another live process holds.
    Holder holder = holdInChild([&] { return TemporaryFolder::createIn(root.path(), "VeskMedia-"); }, root.path());
    const auto live = holder.folder;

    // One this process holds, stale ones, and folders of another name.
    auto mine = TemporaryFolder::createIn(root.path(), "VeskExport-");
    std::filesystem::create_directory(root.path() / "VeskClean-stale");
    std::ofstream(root.path() / "VeskClean-stale" / "part.caf") << "x";
    std::filesystem::create_directory(root.path() / "VeskMedia-stale");
    std::filesystem::create_directory(root.path() / "Other-keep");
    std::ofstream(root.path() / "VeskMedia-file") << "a file, not a folder";

    EXPECT_EQ(removeStaleTemporaryFolders(root.path(), {"VeskClean-", "VeskMedia-", "VeskExport-"}), 2u);
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(mine.path()));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "VeskClean-stale"));
    EXPECT_FALSE(std::filesystem::exists(root.path() / "VeskMedia-stale"));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "Other-keep"));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "VeskMedia-file"));

    // The other process ends without removing its folder: now it is stale.
    holder.finish();
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_EQ(removeStaleTemporaryFolders(root.path(), {"VeskMedia-"}), 1u);
    EXPECT_FALSE(std::filesystem::exists(live));
}

TEST(StaleFolderSweepTest, AReleasedFolderIsNoLongerHeld) {
    auto root = TemporaryFolder::create("SweepTest-");
    auto folder = TemporaryFolder::createIn(root.path(), "VeskMedia-");
    const auto kept = folder.release();
    EXPECT_EQ(removeStaleTemporaryFolders(root.path(), {"VeskMedia-"}), 1u);
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// Every folder prefix the program's sources create under the temporary root
// is one the start-up sweep knows: a new kind of work folder cannot be
// forgotten there.
TEST(StaleFolderSweepTest, TheSweepKnowsEveryPrefixTheProgramCreates) {
    const std::string call = "TemporaryFolder::create(\"";
    std::set<std::string> found;
    for (const char* part : {"BrindlecoveDirect", "ModelDelivery", "Processing", "containers", "engines", "platform", "tools"}) {
        const std::filesystem::path top = std::filesystem::path(BC_SOURCE_DIR) / part;
        if (!std::filesystem::exists(top)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) {
            const auto extension = entry.path().extension();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
            std::ifstream in(entry.path());
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (std::size_t at = text.find(call); at != std::string::npos; at = text.find(call, at + 1)) {
                const std::size_t start = at + call.size();
                found.insert(text.substr(start, text.find('"', start) - start));
            }
        }
    }
    EXPECT_GE(found.size(), 5u);  // the scan sees the program's folders at all
    for (const auto& prefix : found)
        EXPECT_NE(std::find(kProgramFolderPrefixes.begin(), kProgramFolderPrefixes.end(), prefix),
                  kProgramFolderPrefixes.end())
            << prefix << " is created but never swept";

    // And the sweep removes a stale folder of each.
    auto root = TemporaryFolder::create("SweepTest-");
    for (const auto prefix : kProgramFolderPrefixes)
        std::filesystem::create_directory(root.path() / (std::string(prefix) + "stale"));
    EXPECT_EQ(removeStaleProgramFolders(root.path()), kProgramFolderPrefixes.size());
}

// Work folders beside destinations are recorded while they live; the sweep
// of the records spares live owners (another process's and our own), keeps
// the record of a folder whose volume is not there, never follows a record
// to a folder not named as ours, and removes the rest once their owner died.
TEST(StaleFolderSweepTest, RecordedFoldersBesideDestinationsGoOnceTheirOwnerIsGone) {
    auto root = TemporaryFolder::create("SweepTest-");
    const auto records = root.path() / "records";
    const auto destination = root.path() / "Exports";
    std::filesystem::create_directory(destination);
    setWorkRecordFolder(records);
    Holder holder = holdInChild([&] { return TemporaryFolder::createBeside(destination, ".work-"); }, destination);
    const auto theirs = holder.folder;
    EXPECT_TRUE(std::filesystem::exists(records / theirs.filename()));
    auto mine = TemporaryFolder::createBeside(destination, ".work-");
    // A volume not mounted now, and a record pointing at a folder of the user's.
    const auto unplugged = std::filesystem::path("/nonexistent-volume") / ".work-gone";
    std::ofstream(records / ".work-gone") << unplugged.native();
    std::filesystem::create_directory(root.path() / "Music");
    std::ofstream(records / "Music") << (root.path() / "Music").native();
    // A volume whose mount point stands empty now: the parent is there, on
    // another device than the recorded one. Beside it, a folder gone from a
    // volume that is there: its record goes.
    struct stat here {};
    ASSERT_EQ(::stat(destination.c_str(), &here), 0);
    const auto unmounted = destination / ".work-unmounted";
    std::ofstream(records / ".work-unmounted") << unmounted.native() << "\n" << (here.st_dev + 1);
    const auto vanished = destination / ".work-vanished";
    std::ofstream(records / ".work-vanished") << vanished.native() << "\n" << here.st_dev;

    EXPECT_EQ(removeStaleRecordedFolders(records, {".work-"}), 0u);
    EXPECT_TRUE(std::filesystem::exists(theirs / "cleaned.wav"));
    EXPECT_TRUE(std::filesystem::exists(mine.path()));
    EXPECT_TRUE(std::filesystem::exists(records / ".work-gone"));
    EXPECT_TRUE(std::filesystem::exists(records / ".work-unmounted")) << "kept until its volume is back";
    EXPECT_FALSE(std::filesystem::exists(records / ".work-vanished"));
    EXPECT_TRUE(std::filesystem::exists(root.path() / "Music"));
    EXPECT_FALSE(std::filesystem::exists(records / "Music"));

    // A volume away for longer than a record's age is not coming back.
    std::filesystem::last_write_time(records / ".work-gone", std::filesystem::file_time_type::clock::now() -
                                                                 kVolumeRecordAge - std::chrono::hours(1));
    holder.finish();
    EXPECT_EQ(removeStaleRecordedFolders(records, {".work-"}), 1u);
    EXPECT_FALSE(std::filesystem::exists(records / ".work-gone"));
    EXPECT_TRUE(std::filesystem::exists(records / ".work-unmounted")) << "a young record stays";
    EXPECT_FALSE(std::filesystem::exists(theirs));
    EXPECT_FALSE(std::filesystem::exists(records / theirs.filename()));
    EXPECT_TRUE(std::filesystem::exists(mine.path()));

    // Our own folder removed as usual takes its record with it.
    const auto record = records / mine.path().filename();
    EXPECT_TRUE(std::filesystem::exists(record));
    mine = TemporaryFolder::create("SweepTest-");
    EXPECT_FALSE(std::filesystem::exists(record));
    setWorkRecordFolder({});
}

// On a way out without destructors the registered folders go with all they
// hold, and a socket only while it is still the one registered.
TEST(ExitRemovalTest, RemovesRegisteredFoldersAndOnlyItsOwnSocket) {
    // Not registered itself: the child inherits what this process registered.
    struct Root {
        std::filesystem::path folder = TemporaryFolder::create("SweepTest-").release();
        std::filesystem::path path() const { return folder; }
        ~Root() { std::filesystem::remove_all(folder); }
    } root;
    const auto bound = [](const std::filesystem::path& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.native().size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        struct stat made {};
        ::stat(path.c_str(), &made);
        return made;
    };
    const auto ours = root.path() / "ours.socket";
    const auto replaced = root.path() / "replaced.socket";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto work = TemporaryFolder::createIn(root.path(), "VeskMedia-");
        std::filesystem::create_directories(work.path() / "a" / "b");
        for (int i = 0; i < 300; ++i) std::ofstream(work.path() / ("part-" + std::to_string(i))) << i;
        std::ofstream(work.path() / "a" / "b" / "original.caf") << "pcm";
        std::filesystem::create_directory_symlink(root.path(), work.path() / "link");
        const struct stat mine = bound(ours);
        const auto keepOurs = ExitRemoval::file(ours, mine.st_dev, mine.st_ino);
        const struct stat first = bound(replaced);
        const auto keepReplaced = ExitRemoval::file(replaced, first.st_dev, first.st_ino);
        std::filesystem::remove(replaced);
        bound(replaced);  // another window's socket now
        const auto name = work.path().filename().string();
        (void)!::write(ready[1], name.data(), name.size());
        removeRegisteredNow();
        ::_exit(0);
    }
    char buffer[128] = {};
    const auto got = ::read(ready[0], buffer, sizeof buffer);
    ASSERT_GT(got, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(std::filesystem::exists(root.path() / std::string(buffer, static_cast<std::size_t>(got))));
    EXPECT_TRUE(std::filesystem::exists(root.path()));  // the link was not followed
    EXPECT_FALSE(std::filesystem::exists(ours));
    EXPECT_TRUE(std::filesystem::exists(replaced));
}

}  // namespace
}  // namespace bc::fs
