/*
 * Runs external media tools, moves planar float audio to and from files, and gives the test
 * process a temporary folder of its own. ffmpegReference and audioPackets collect a tool's
 * standard output through runTool and parse it. A global gtest environment creates the temporary
 * root and points TMPDIR at it before the first test, then removes it after the last. One helper
 * forks, so that a file size limit touches only the child.
 */
#include "Fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <sstream>

#include "platform/errors/Failure.h"
#include "platform/media/AudioFile.h"

extern char** environ;

namespace bc::testing {

bool runTool(const std::vector<std::string>& arguments, std::string* output) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    // posix_spawnp needs the closing null. The other entries point into `arguments`, which must
    // name at least the program.
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    // Close-on-exec keeps the child from inheriting both pipe ends; the dup2 below gives it a
    // descriptor 1 without that flag.
    if (output && ::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output) posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed first, or read would never see the end of the data.
    // Reading comes before waitpid, since a child with more output than the pipe holds would
    // otherwise block for good.
    if (output) {
        ::close(pipeFds[1]);
        if (spawned == 0) {
            char buffer[65536];
            ssize_t got;
            while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipeFds[0]);
    }
    // Without a child, `pid` names nothing to wait for.
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void requireTool(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) line += argument + " ";
    // A fatal assertion returns only from this helper; the calling test is marked failed but runs
    // on.
    ASSERT_TRUE(runTool(arguments)) << "fixture command failed: " << line;
}

PlanarAudio ffmpegReference(const std::filesystem::path& input, int channels, const std::string& streamSpecifier,
                            bool honourTimestamps) {
    std::vector<std::string> command{"ffmpeg", "-nostdin", "-v", "error", "-i", input.string(), "-map", "0:" + streamSpecifier};
    if (honourTimestamps) command.insert(command.end(), {"-af", "aresample=async=1:first_pts=0"});
    command.insert(command.end(), {"-f", "f32le", "-acodec", "pcm_f32le", "-ar", "48000", "-ac", std::to_string(channels), "-"});
    std::string bytes;
    const bool ok = runTool(command, &bytes);
    // ASSERT_TRUE needs a void function, so a failed decode is recorded here and whatever bytes
    // arrived are still returned.
    EXPECT_TRUE(ok) << "ffmpeg reference decode failed for " << input;
    // Whole division drops a partial last frame: 384000 bytes in 2 channels are 48000 frames.
    const std::size_t frames = bytes.size() / sizeof(float) / static_cast<std::size_t>(channels);
    PlanarAudio planar(static_cast<std::size_t>(channels), std::vector<float>(frames));
    const char* p = bytes.data();
    for (std::size_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) {
            std::memcpy(&planar[static_cast<std::size_t>(c)][f], p, sizeof(float));
            p += sizeof(float);
        }
    return planar;
}

void writeFloatFile(const std::filesystem::path& path, const PlanarAudio& planar, double sampleRate, bool wav) {
    media::AudioFileWriter writer(path, wav ? media::AudioFileType::wav : media::AudioFileType::caf,
                                  static_cast<int>(planar.size()), sampleRate);
    writer.write(planar);
    writer.close();
}

std::vector<AudioPacket> audioPackets(const std::filesystem::path& file) {
    std::string out;
    if (!runTool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time,duration_time,pos,size",
                  "-of", "csv=p=0", file.string()},
                 &out))
        return {};
    std::vector<AudioPacket> packets;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        AudioPacket p;
        char comma = 0;
        std::istringstream fields(line);
        // ffprobe prints fields in its own order, size before pos, whatever order was asked for. A
        // row such as "1.5,0.02,400,9000" gives size 400 and pos 9000; one with "N/A" in a field
        // fails to parse and is left out.
        if (fields >> p.seconds >> comma >> p.duration >> comma >> p.size >> comma >> p.pos) packets.push_back(p);
    }
    return packets;
}

std::vector<std::filesystem::path> mediaFolders(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    // With the error code, a root that can't be opened yields an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(root, error))
        if (entry.path().filename().string().rfind("VeskMedia-", 0) == 0) found.push_back(entry.path());
    return found;
}

}  // namespace bc::testing

namespace bc::testing {

namespace {

class PrivateTemporaryRoot : public ::testing::Environment {
public:
    // The first call creates the folder and sets TMPDIR, so it has to happen before any test asks
    // for a temporary path.
    void SetUp() override { privateTemporaryRoot(); }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(privateTemporaryRoot(), error);
    }
};

// Registered during static initialization, ahead of RUN_ALL_TESTS. gtest owns and deletes the
// object.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PrivateTemporaryRoot);

}  // namespace

const std::filesystem::path& privateTemporaryRoot() {
    static const std::filesystem::path root = [] {
        // mkdtemp replaces the X's in place, so the string must be writable and holds the real
        // path afterwards.
        std::string pattern = "/var/tmp/bc-media-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        ::setenv("TMPDIR", pattern.c_str(), 1);
        return std::filesystem::path(pattern);
    }();
    return root;
}

}  // namespace bc::testing

namespace bc::testing {

PlanarAudio readAll(const std::filesystem::path& path) {
    media::AudioFileReader reader(path);
    return reader.read(0, reader.frames());
}

std::vector<float> readAllMixed(const std::filesystem::path& path) {
    PlanarAudio all = readAll(path);
    if (all.empty()) return {};
    // Moving the first channel out leaves all[1] intact for the mean; channels past the second are
    // ignored.
    std::vector<float> mixed = std::move(all.front());
    if (all.size() > 1)
        for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = (mixed[i] + all[1][i]) / 2;
    return mixed;
}

float maxDifference(const PlanarAudio& a, const PlanarAudio& b, std::size_t edge) {
    float worst = 0;
    for (std::size_t c = 0; c < std::min(a.size(), b.size()); ++c) {
        const std::size_t n = std::min(a[c].size(), b[c].size());
        // Written as i + edge < n because n - edge could wrap below zero. With n = 100 and edge =
        // 10 it compares 10 to 89; with n no more than twice the edge it compares nothing and the
        // result stays 0. Differing lengths go unreported.
        for (std::size_t i = edge; i + edge < n; ++i) worst = std::max(worst, std::fabs(a[c][i] - b[c][i]));
    }
    return worst;
}

}  // namespace bc::testing

namespace bc::testing {

int systemErrorUnderFileSizeLimit(std::uint64_t limit, const std::function<void()>& f) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        // By default SIGXFSZ would kill the child at the limit; ignored, it lets the write fail
        // with EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit rlimit = {limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rlimit);
        int code = -1;
        try {
            f();
        } catch (const SystemFailure& failure) {
            code = failure.code();
        } catch (...) {
        }
        [[maybe_unused]] const auto written = ::write(pipeFds[1], &code, sizeof code);
        // Leaves without exit handlers or static destructors, and without returning into the
        // forked copy of the test runner.
        std::_Exit(0);
    }
    ::close(pipeFds[1]);
    int code = -1;
    // A child that dies before writing closes the pipe, so the read comes up short and the result
    // is -1.
    if (::read(pipeFds[0], &code, sizeof code) != sizeof code) code = -1;
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return code;
}

}  // namespace bc::testing
