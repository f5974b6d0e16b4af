/*
 * Builds fake compiled-graph cache folders in a temporary directory and checks which bundles the
 * cache cleaner deletes. Small helpers lay out files, cacheFolders finds the folders to scan, and
 * removeIncomplete scans them and returns how many bundles it removed. The tests cover what makes
 * a bundle complete, how links and failed deletions are handled, and which folders are left alone.
 * Each test gets its own temporary root, so none sees another's files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "engines/CompiledModels/CompiledGraphCache.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc {
namespace {

namespace fsys = std::filesystem;

// Makes the parent folders first, because opening an ofstream does not create them. With the
// default size the file exists but is empty, which is enough for files whose presence alone
// counts.
void touch(const fsys::path& path, std::size_t bytes = 0) {
    fsys::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

// A complete package inside `folder`.
void package(const fsys::path& folder, std::size_t resourceBytes = 4) {
    touch(folder / "manifest.plist");
    touch(folder / "reflection.fb");
    touch(folder / "main.mpsgraph");
    touch(folder / "resources.bin", resourceBytes);
}

class CompiledGraphCacheTest : public ::testing::Test {
protected:
    fsys::path cache() const { return root_.path() / "brindlecove" / std::string(CompiledGraphCache::kCacheFolderName); }
    // The bundle sits at level 3 below the cache folder: "model-a" is level 1, "v1" level 2 and
    // the bundle itself level 3. That is the depth at which the cleaner looks.
    fsys::path bundle(const std::string& name) const { return cache() / "model-a" / "v1" / (name + ".bundle"); }
    fs::TemporaryFolder root_ = fs::TemporaryFolder::create("VeskCache-");
};

// Runs one table twice, first through isComplete and then through a real removal, so the verdict
// and the deletion are held to the same expectations.
TEST_F(CompiledGraphCacheTest, DeletesExactlyTheIncompleteBundles) {
    const struct {
        const char* name;
        std::function<void(const fsys::path&)> build;
        bool complete;
    } table[] = {
        {"complete", [](const fsys::path& b) { package(b / "g.mpsgraphpackage"); }, true},
        {"complete-nested", [](const fsys::path& b) {
             package(b / "inner.bundle" / "g.mpsgraphpackage");
             // A nested bundle needs an .e5 file of its own; with it, a package found only inside
             // the inner bundle still makes the outer one complete.
             touch(b / "inner.bundle" / "x.e5");
         }, true},
        {"empty-resources", [](const fsys::path& b) { package(b / "g.mpsgraphpackage", 0); }, false},
        {"no-package", [](const fsys::path& b) { touch(b / "notes.txt", 3); }, false},
        {"nested-without-e5", [](const fsys::path& b) {
             package(b / "g.mpsgraphpackage");
             // The outer package is whole here, yet an inner bundle without an .e5 file is enough
             // to make the outer bundle incomplete.
             fsys::create_directories(b / "inner.bundle");
         }, false},
        {"no-manifest", [](const fsys::path& b) {
             package(b / "g.mpsgraphpackage");
             fsys::remove(b / "g.mpsgraphpackage" / "manifest.plist");
         }, false},
        {"no-graph", [](const fsys::path& b) {
             package(b / "g.mpsgraphpackage");
             fsys::remove(b / "g.mpsgraphpackage" / "main.mpsgraph");
         }, false},
        {"resources-a-folder", [](const fsys::path& b) {
             package(b / "g.mpsgraphpackage");
             fsys::remove(b / "g.mpsgraphpackage" / "resources.bin");
             // A folder with the right name does not pass for the resources file, so the check has
             // to look at the type as well as the existence.
             fsys::create_directories(b / "g.mpsgraphpackage" / "resources.bin");
         }, false},
    };
    for (const auto& row : table) {
        fsys::create_directories(bundle(row.name));
        row.build(bundle(row.name));
        EXPECT_EQ(CompiledGraphCache::isComplete(bundle(row.name)), row.complete) << row.name;
    }
    // Bundles at levels 1 and 2 are never examined.
    fsys::create_directories(cache() / "shallow.bundle");
    // Both shallow bundles are empty and would count as incomplete if they were looked at, so
    // their survival below shows that the depth is respected.
    fsys::create_directories(cache() / "model-a" / "level2.bundle");

    const auto folders = CompiledGraphCache::cacheFolders(root_.path(), "brindlecove");
    ASSERT_EQ(folders, std::vector<fsys::path>{cache()});  // one folder though both names lead to it
    // With the switch off the call reports 0 and leaves even the incomplete bundles in place.
    EXPECT_EQ(CompiledGraphCache::removeIncomplete(folders, false), 0);
    for (const auto& row : table) EXPECT_TRUE(fsys::exists(bundle(row.name))) << "switch off: " << row.name;

    // Six rows of the table are marked incomplete. A count of 7 or 8 would mean that the shallow
    // bundles were taken too.
    EXPECT_EQ(CompiledGraphCache::removeIncomplete(folders), 6);
    for (const auto& row : table) EXPECT_EQ(fsys::exists(bundle(row.name)), row.complete) << row.name;
    EXPECT_TRUE(fsys::exists(cache() / "shallow.bundle"));
    EXPECT_TRUE(fsys::exists(cache() / "model-a" / "level2.bundle"));
}

TEST_F(CompiledGraphCacheTest, FollowsNoLinkAndSkipsWhatItCannotDelete) {
    // Outside the cache: an incomplete bundle that a link points at.
    const fsys::path outside = root_.path() / "elsewhere" / "victim.bundle";
    fsys::create_directories(outside);
    touch(outside / "precious.txt", 5);
    fsys::create_directories(bundle("x").parent_path());
    // The link stands at level 3 with a bundle's name, so only its being a link keeps it from
    // being handled as an incomplete bundle.
    fsys::create_directory_symlink(outside, bundle("link"));
    // A level-2 link to a folder that holds an incomplete bundle.
    fsys::create_directories(root_.path() / "elsewhere2" / "hidden.bundle");
    fsys::create_directory_symlink(root_.path() / "elsewhere2", cache() / "model-a" / "linked-level2");
    // Two incomplete bundles, one of which cannot be deleted.
    fsys::create_directories(bundle("stuck"));
    fsys::create_directories(bundle("gone"));

    // Records what the cleaner tries to delete, whether or not the deletion works. A set is used
    // because the order of a folder listing is not fixed.
    std::set<fsys::path> tried;
    const auto remover = [&](const fsys::path& path) {
        tried.insert(path.filename());
        // A deletion that throws must neither end the scan nor be counted: "gone" is still
        // removed, whichever of the two comes first, and the result is 1.
        if (path.filename() == "stuck.bundle") throw std::runtime_error("busy");
        return CompiledGraphCache::removeItem(path);
    };
    EXPECT_EQ(CompiledGraphCache::removeIncomplete({cache()}, true, remover), 1);
    // Neither the link nor the bundle behind the level-2 link was even offered to the remover.
    EXPECT_EQ(tried, (std::set<fsys::path>{"stuck.bundle", "gone.bundle"}));
    EXPECT_TRUE(fsys::exists(outside / "precious.txt"));
    EXPECT_TRUE(fsys::is_symlink(bundle("link")));
    EXPECT_TRUE(fsys::exists(root_.path() / "elsewhere2" / "hidden.bundle"));

    // A cache folder that is itself a link is not scanned.
    const fsys::path linkedRoot = root_.path() / "other";
    fsys::create_directories(linkedRoot / "tool");
    fsys::create_directory_symlink(cache(), linkedRoot / "tool" / std::string(CompiledGraphCache::kCacheFolderName));
    EXPECT_TRUE(CompiledGraphCache::cacheFolders(linkedRoot, "tool").empty());
}

// An incomplete bundle lies at level 3 of a cache folder placed directly under the shared root,
// where a scan of that folder would delete it.
TEST_F(CompiledGraphCacheTest, ScansOnlyOurFoldersNeverTheSharedRoot) {
    fsys::create_directories(root_.path() / std::string(CompiledGraphCache::kCacheFolderName) / "a" / "b" / "c.bundle");
    fsys::create_directories(root_.path() / "tool" / std::string(CompiledGraphCache::kCacheFolderName));
    EXPECT_EQ(CompiledGraphCache::cacheFolders(root_.path(), "tool"),
              std::vector<fsys::path>{root_.path() / "tool" / std::string(CompiledGraphCache::kCacheFolderName)});
    fsys::create_directories(cache());
    // Once the "brindlecove" folder exists it is returned beside the one for the given name. In
    // the first test both names were the same, which gave a single entry.
    EXPECT_EQ(CompiledGraphCache::cacheFolders(root_.path(), "tool").size(), 2u);
    // The two scanned folders hold no bundles, so any count above 0 would have come from the
    // shared root.
    EXPECT_EQ(CompiledGraphCache::removeIncomplete(CompiledGraphCache::cacheFolders(root_.path(), "tool")), 0);
    EXPECT_TRUE(fsys::exists(root_.path() / std::string(CompiledGraphCache::kCacheFolderName) / "a" / "b" / "c.bundle"));
}

}  // namespace
}  // namespace bc
