// Cleaning through the service into a store root on a small tmpfs that fills
// up: the probe claims plenty of space, so only the real write meets ENOSPC.
// The failure must be "not enough space on this computer", the record must
// name only chunks whose samples are on disk, and once the file system has
// grown the same store resumes and finishes. Needs permission to mount
// (root); skipped otherwise.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "Processing/Media/MediaFailure.h"
#include "Processing/Store/CleanedAudioSource.h"
#include "StoreTestSupport.h"
#include "platform/fs/SafeFiles.h"

namespace bc {
namespace {

// Two fast chunks: chunk 0 keeps frames [0, 2,400,000), chunk 1 the rest.
constexpr std::int64_t kFrames = 3'000'000;
const std::string kKey = "REC";

// A tmpfs mounted on an empty folder for the lifetime of the object.
class TmpfsMount {
public:
    // None (with the reason in `why`) when the system refuses the mount.
    static std::optional<TmpfsMount> mount(const std::filesystem::path& at, std::uint64_t bytes, std::string& why) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            why = std::strerror(errno);
            return std::nullopt;
        }
        return TmpfsMount(at);
    }
    TmpfsMount(TmpfsMount&& other) noexcept : at_(std::exchange(other.at_, {})) {}
    TmpfsMount& operator=(TmpfsMount&&) = delete;
    ~TmpfsMount() {
        // A descriptor left open by a failing test must not leave the mount behind.
        if (!at_.empty() && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    }

    bool grow(std::uint64_t bytes) const {
        const std::string options = "size=" + std::to_string(bytes);
        return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }

private:
    explicit TmpfsMount(std::filesystem::path at) : at_(std::move(at)) {}
    std::filesystem::path at_;
};

// tmpfs counts its size in whole pages.
const std::uint64_t kPage = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
std::uint64_t pagesOf(std::uint64_t bytes) { return (bytes + kPage - 1) / kPage; }

TEST(FullDiskServiceTest, AFullFileSystemIsDiskSpaceRecordsOnlyWhatIsOnDiskAndResumesWhenGrown) {
    fs::TemporaryFolder scratch = fs::TemporaryFolder::create("fulldisk-test-");
    const auto source = scratch.path() / "original.caf";
    const auto pack = scratch.path() / "fast.pack";
    storetest::writeSource(source, kFrames, 1, storetest::framePosition);
    const ChunkPlan plan(kFrames, SpeechModel::fast);
    ASSERT_EQ(plan.count, 2);

    // In the record case chunk 0's samples and the first record fill the
    // file system exactly, so the record naming chunk 0, written beside the
    // old one before it replaces it, finds no room. In the last case both
    // records fit, chunk 1's samples do not.
    const std::uint64_t chunk0Pages = pagesOf(static_cast<std::uint64_t>(plan.keptRange(0).end) * sizeof(float));
    struct Case {
        const char* failing;
        std::uint64_t size;
        std::int64_t failingChunk;
        std::vector<std::int64_t> recorded;
        std::vector<std::int64_t> onDisk;  // chunks whose samples must read back cleaned
    };
    const Case cases[] = {
        {"the first chunk's samples", 1u << 20, 0, {}, {}},
        {"the first chunk's record", (chunk0Pages + 1) * kPage, 0, {}, {0}},
        {"the second chunk's samples", (chunk0Pages + 2 + 64) * kPage, 1, {0}, {0}},
    };

    int index = 0;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.failing);
        const auto root = scratch.path() / ("EnhancedAudio" + std::to_string(index++));
        std::filesystem::create_directory(root);
        std::string why;
        std::optional<TmpfsMount> mounted = TmpfsMount::mount(root, test.size, why);
        if (!mounted)
            GTEST_SKIP() << "cannot mount a tmpfs on " << root << " (" << why << "); needs permission to mount (root)";

        auto log = std::make_shared<storetest::EngineLog>();
        storetest::FakeDisk disk;
        disk.available = std::uint64_t{1} << 40;  // the service's own checks pass
        EnhancementService::Configuration configuration;
        configuration.stores = EnhancedCache::Location{root, disk.probe()};
        configuration.loadFastEngine = storetest::fakeLoader(log);
        EnhancementService service(std::move(configuration));

        try {
            service.prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
            ADD_FAILURE() << "cleaned into a full file system";
        } catch (const MediaFailure& failure) {
            EXPECT_EQ(failure, MediaFailure::diskSpace(MediaFailure::Place::computer));
        }

        const auto folder = root / (kKey + "-dfn3");
        const auto state = EnhancedStore::State::decode(fs::readFile(folder / "state.json", 1 << 20));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->done, test.recorded);
        {
            // Read raw: opening a store would rewrite its record, and the file
            // system is full. In the record case the samples landed and only
            // their record failed.
            const std::string bytes = fs::readFile(folder / "enhanced.f32", 1 << 24);
            ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kFrames) * sizeof(float));
            for (const std::int64_t chunk : test.onDisk) {
                const FrameRange kept = plan.keptRange(chunk);
                for (std::int64_t f = kept.start; f < kept.end; ++f) {
                    float sample = 0;
                    std::memcpy(&sample, bytes.data() + f * 4, sizeof sample);
                    ASSERT_EQ(sample, 2.0f * static_cast<float>(f)) << "chunk " << chunk << " frame " << f;
                }
            }
        }

        // Grown, the same store resumes: only the failed chunks are cleaned again.
        ASSERT_TRUE(mounted->grow(64u << 20)) << std::strerror(errno);
        service.prepareEnhanced(source, pack, SpeechModel::fast, kKey, {});
        EXPECT_EQ(log->windows, (std::map<std::int64_t, int>{
                                    {0, test.failingChunk == 0 ? 2 : 1},
                                    {plan.stride, test.failingChunk == 1 ? 2 : 1},
                                }));
        {
            CleanedAudioSource cleaned(kKey, SpeechModel::fast, kFrames, 1, root);
            const auto audio = cleaned.read(0, kFrames)[0];
            for (std::int64_t f = 0; f < kFrames; ++f)
                ASSERT_EQ(audio[static_cast<std::size_t>(f)], 2.0f * static_cast<float>(f)) << f;
        }
        std::error_code error;
        std::filesystem::remove_all(folder, error);
        EXPECT_FALSE(error) << error.message();
    }
}

}  // namespace
}  // namespace bc
