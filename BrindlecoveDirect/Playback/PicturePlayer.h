#pragma once
// The picture of a video recording in the preview, decoded by FFmpeg on a
// thread of its own and handed to a FrameSink. It starts at the host time the
// sound gives (the moment the first sample is heard) and from then on shows
// the frame of the position being heard, so a held audio clock (an underrun)
// holds the picture too. A frame that fails to decode later holds the last
// good one. Qt-free; MP4 and MOV (and whatever else FFmpeg opens) work.

#include "BrindlecoveDirect/Playback/PreviewPicture.h"
#include "platform/media/VideoFrame.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace bc::playback {

class PicturePlayer final : public PreviewPicture {
public:
    // Seconds of the recording being heard now; none while no sound plays.
    using AudioClock = std::function<std::optional<double>()>;
    // CLOCK_MONOTONIC in ns, the clock start hosts are given on.
    using HostClock = std::function<std::uint64_t()>;

    explicit PicturePlayer(AudioClock audio = {}, HostClock host = {});
    ~PicturePlayer() override;

    void replaceItem(std::optional<std::filesystem::path> file) override;
    bool hasItem() const override;
    Status itemStatus() const override;
    Status playerStatus() const override;
    std::optional<std::string> itemError() const override;
    void seek(media::MediaTime time, Done done) override;
    void preroll(double rate, Done done) override;
    void cancelPendingSeeks() override;
    void cancelPendingPrerolls() override;
    void startAt(media::MediaTime time, std::uint64_t host) override;
    void pause() override;
    void setSink(std::shared_ptr<FrameSink> sink) override;

private:
    struct Command;
    void run();
    void present(std::shared_ptr<const media::VideoFrame> frame);

    AudioClock audio_;
    HostClock host_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::unique_ptr<Command>> commands_;
    bool stopping_ = false;
    bool hasItem_ = false;
    Status status_ = Status::unknown;
    std::optional<std::string> error_;
    std::uint64_t item_ = 0;  // generation of the current item
    std::uint64_t seeks_ = 0;  // seeks asked for
    std::uint64_t seeksCancelledThrough_ = 0;
    std::uint64_t prerolls_ = 0;
    std::uint64_t prerollsCancelledThrough_ = 0;
    bool playing_ = false;
    media::MediaTime startTime_;
    std::uint64_t startHost_ = 0;
    std::shared_ptr<FrameSink> sink_;

    std::thread thread_;
};

}  // namespace bc::playback
