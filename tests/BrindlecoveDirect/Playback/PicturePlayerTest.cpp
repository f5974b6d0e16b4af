// The picture of the preview on clips made by ffmpeg whose frames show their
// index as eight large black-or-white stripes (bit 0 first), so every check
// reads the decoded pixels.

#include "BrindlecoveDirect/Playback/FrameSink.h"
#include "BrindlecoveDirect/Playback/PicturePlayer.h"
#include "BrindlecoveDirect/Playback/SpeechPlayback.h"
#include "PlaybackTestSupport.h"
#include "platform/media/VideoFrameReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace bc::testing {
namespace {

namespace fs = std::filesystem;
using media::MediaTime;
using namespace std::chrono_literals;

struct Clip {
    const char* name;
    const char* rate;  // the lavfi source's frame rate
    const char* encode;  // encoder options
    const char* filter;  // after the stripes
    bool rotated;  // shown turned a quarter counter-clockwise: stripes become bands, bit 0 at the bottom
};

const Clip kH264{"h264.mp4", "25", "-c:v libx264 -bf 3 -g 12 -crf 8", "", false};
const Clip kHevc{"hevc.mov", "25", "-c:v libx265 -x265-params bframes=3:keyint=12:log-level=error -crf 8 -tag:v hvc1", "", true};
const Clip kNtsc{"ntsc.mp4", "30000/1001", "-c:v libx264 -bf 2 -g 15 -crf 8", "", false};
// Frames 0-39 at 25 fps, then every other tick: 12.5 fps.
const Clip kVariable{"vfr.mp4", "25", "-c:v libx264 -crf 8 -fps_mode vfr", ",setpts='(N+if(gte(N\\,40)\\,N-40\\,0))/25/TB'", false};

// One folder per test process, removed when the process ends.
fs::path folder() {
    static const struct Folder {
        fs::path path;
        Folder() : path(fs::temp_directory_path() / ("picture-test-" + std::to_string(getpid()))) {
            fs::create_directories(path);
        }
        ~Folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } made;
    return made.path;
}

fs::path make(const Clip& clip) {
    const fs::path path = folder() / clip.name;
    if (fs::exists(path)) return path;
    const std::string stripes = "geq=lum='if(mod(floor(N/pow(2\\,floor(X/32)))\\,2)\\,235\\,16)':cb=128:cr=128";
    const fs::path encoded = folder() / (std::string("encoded-") + clip.name);
    std::string command = std::string("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=black:s=256x144:r=") +
                          clip.rate + ":d=4 -vf \"" + stripes + clip.filter + "\" -pix_fmt yuv420p " + clip.encode + " '" +
                          encoded.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    if (clip.rotated) {
        // The display matrix is written when the stream is copied.
        command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + encoded.string() +
                  "' -c copy -metadata:s:v:0 rotate=90 '" + path.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    } else {
        fs::rename(encoded, path);
    }
    return path;
}

// The index a frame shows.
int indexOf(const media::VideoFrame& frame, bool rotated) {
    int index = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const std::uint32_t pixel = rotated ? frame.pixel(frame.width / 2, frame.height - 1 - (32 * bit + 16))
                                            : frame.pixel(32 * bit + 16, frame.height / 2);
        if (((pixel >> 8) & 0xffu) > 128) index |= 1 << bit;
    }
    return index;
}

// Presentation time of frame n of a clip.
MediaTime timeOf(const Clip& clip, int n) {
    if (&clip == &kNtsc) return {std::int64_t(n) * 1001, 30000};
    if (&clip == &kVariable) return {n < 40 ? n : 2 * n - 40, 25};
    return {n, 25};
}

TEST(VideoFrameReader, SeeksExactlyToTheFrameShownAtATime) {
    for (const Clip* clip : {&kH264, &kHevc, &kNtsc, &kVariable}) {
        SCOPED_TRACE(clip->name);
        media::VideoFrameReader reader(make(*clip));
        for (int n : {0, 1, 11, 12, 13, 37, 40, 41, 57, 80}) {
            if (clip == &kVariable && n > 69) continue;
            const MediaTime start = timeOf(*clip, n);
            // At the frame's start, and just before the next frame.
            for (const MediaTime at : {start, MediaTime{timeOf(*clip, n + 1).ticksIn(120'000) - 1, 120'000}}) {
                auto frame = reader.seek(at);
                ASSERT_TRUE(frame);
                EXPECT_EQ(indexOf(*frame, clip->rotated), n) << n << " at " << at.seconds();
                EXPECT_EQ(frame->time, start);
            }
            auto following = reader.next();
            ASSERT_TRUE(following);
            EXPECT_EQ(indexOf(*following, clip->rotated), n + 1);
        }
        const auto first = reader.seek(MediaTime{-5, 1});
        ASSERT_TRUE(first);
        EXPECT_EQ(indexOf(*first, clip->rotated), 0);
        EXPECT_EQ(first->width, clip->rotated ? 144 : 256);
        EXPECT_EQ(first->height, clip->rotated ? 256 : 144);
    }
}

TEST(VideoFrameReader, ATruncatedOrForeignFileFailsToOpen) {
    const fs::path whole = make(kH264);
    const fs::path cut = folder() / "cut.mp4";
    {
        std::ifstream in(whole, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    }
    EXPECT_ANY_THROW(media::VideoFrameReader{cut});
    const fs::path text = folder() / "text.mp4";
    std::ofstream(text) << "not a movie";
    EXPECT_ANY_THROW(media::VideoFrameReader{text});
}

// Collects what the player presents.
class Collector final : public playback::FrameSink {
public:
    void present(std::shared_ptr<const media::VideoFrame> frame) override {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(frame));
    }
    std::vector<std::shared_ptr<const media::VideoFrame>> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Waits until the newest frame shows `index`; false after a few seconds.
    bool waitFor(int index, bool rotated) const {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (!frames_.empty() && frames_.back() && indexOf(*frames_.back(), rotated) == index) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const media::VideoFrame>> frames_;
};

bool waitReady(const playback::PicturePlayer& player) {
    for (int i = 0; i < 1000 && player.itemStatus() == playback::PreviewPicture::Status::unknown; ++i) std::this_thread::sleep_for(5ms);
    return player.itemStatus() == playback::PreviewPicture::Status::readyToPlay &&
           player.playerStatus() == playback::PreviewPicture::Status::readyToPlay;
}

// After startAt the player shows the frame of the position the audio clock
// gives; a held clock holds the picture; before the host time it waits.
TEST(PicturePlayer, FollowsTheAudioClockFromItsStart) {
    for (const Clip* clip : {&kHevc, &kVariable}) {
        SCOPED_TRACE(clip->name);
        std::atomic<double> heard{-1.0};
        std::atomic<std::uint64_t> host{1000};
        playback::PicturePlayer player([&]() -> std::optional<double> {
            const double value = heard.load();
            if (value < 0) return std::nullopt;
            return value;
        }, [&] { return host.load(); });
        auto sink = std::make_shared<Collector>();
        player.setSink(sink);
        player.replaceItem(make(*clip));
        ASSERT_TRUE(waitReady(player));
        std::promise<bool> sought, prerolled;
        player.seek(timeOf(*clip, 10), [&](bool finished) { sought.set_value(finished); });
        EXPECT_TRUE(sought.get_future().get());
        EXPECT_TRUE(sink->waitFor(10, clip->rotated));
        player.preroll(1.0, [&](bool finished) { prerolled.set_value(finished); });
        EXPECT_TRUE(prerolled.get_future().get());

        player.startAt(timeOf(*clip, 10), 2000);
        std::this_thread::sleep_for(30ms);  // the host time has not come: still frame 10
        EXPECT_EQ(indexOf(*sink->frames().back(), clip->rotated), 10);
        host = 2000;
        for (int n : {11, 12, 20, 45, 46}) {
            heard = timeOf(*clip, n).seconds() + 0.001;
            EXPECT_TRUE(sink->waitFor(n, clip->rotated)) << n;
        }
        const auto shown = sink->frames().size();
        std::this_thread::sleep_for(60ms);  // the clock holds: so does the picture
        EXPECT_EQ(sink->frames().size(), shown);
        player.pause();
        player.replaceItem(std::nullopt);
        for (int i = 0; i < 200 && sink->frames().back() != nullptr; ++i) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(sink->frames().back(), nullptr);  // no picture any more
    }
}

TEST(PicturePlayer, AnUndecodableFileFailsAndPendingSeeksEndUnfinished) {
    const fs::path text = folder() / "text.mov";
    std::ofstream(text) << "not a movie";
    playback::PicturePlayer player;
    player.replaceItem(text);
    EXPECT_FALSE(waitReady(player));
    EXPECT_EQ(player.itemStatus(), playback::PreviewPicture::Status::failed);
    EXPECT_TRUE(player.itemError());
    std::promise<bool> sought;
    player.seek(MediaTime{1, 1}, [&](bool finished) { sought.set_value(finished); });
    EXPECT_FALSE(sought.get_future().get());

    playback::PicturePlayer noItem;
    std::promise<bool> nothing;
    noItem.seek(MediaTime{1, 1}, [&](bool finished) { nothing.set_value(finished); });
    EXPECT_FALSE(nothing.get_future().get());
}

// The whole preview of a video: the model on the real driver (an offline
// output) and its own picture player. The picture waits at the playhead
// until the sound is heard, then shows the frame of the heard position.
TEST(PreviewWithPicture, ThePictureStartsWithTheSoundAndFollowsItsClock) {
    ManualExecutor executor;
    audio::OfflineOutput* output = nullptr;
    auto driver = std::make_unique<playback::PlaybackAudioDriver>(playback::PlaybackAudioDriver::Options{
        [&]() -> std::unique_ptr<audio::AudioOutput> {
            auto made = std::make_unique<audio::OfflineOutput>();
            output = made.get();
            return made;
        },
        {}, false});
    playback::PlaybackAudioDriver* audio = driver.get();
    playback::SpeechPlayback playback(executor, playback::SpeechPlayback::Parts{std::move(driver), nullptr, nullptr});
    auto sink = std::make_shared<Collector>();
    playback.setFrameSink(sink);
    auto loading = spawn(executor, playback.load(ramp(4 * 48'000), ramp(4 * 48'000), SpeechModel::studio,
                                                 MediaService::PreviewEnergy{1, 1, 1}, make(kH264)));
    executor.runUntil([&] { return loading.done(); });
    loading.get();
    EXPECT_TRUE(sink->waitFor(0, false));
    output->setLatencyFrames(4800);

    playback.seek(1.0);
    playback.play();
    executor.runUntil([&] { return playback.isPlaying() || playback.failure(); });
    ASSERT_TRUE(playback.isPlaying()) << playback.failure().value_or("");
    EXPECT_TRUE(sink->waitFor(25, false));
    // The run starts 40 ms on and is heard 0.1 s later: until then, frame 25.
    output->pump(1920 + 4800 - 480);
    audio->sync();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(indexOf(*sink->frames().back(), false), 25);
    // Half a second heard: 1.5 s, frame 37.
    output->pump(480 + 24'000);
    audio->sync();
    EXPECT_TRUE(sink->waitFor(37, false));
    playback.pause();
    executor.runAll();
}

}  // namespace
}  // namespace bc::testing
