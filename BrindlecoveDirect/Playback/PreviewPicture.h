#pragma once
// What the preview model needs of the picture player of a video recording:
// a status that becomes ready or failed, an exact seek and a preroll that
// report whether they finished, and a start at a given item time and host
// time. PicturePlayer is the real one; tests hand the model a fake.

#include "platform/media/MediaTime.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace bc::playback {

class FrameSink;

class PreviewPicture {
public:
    enum class Status { unknown, readyToPlay, failed };
    using Done = std::function<void(bool finished)>;

    virtual ~PreviewPicture() = default;

    // Shows `file` from now on (opened in the background), or nothing.
    virtual void replaceItem(std::optional<std::filesystem::path> file) = 0;
    virtual bool hasItem() const = 0;
    // The item's status: readable and decodable, or failed.
    virtual Status itemStatus() const = 0;
    // The player's own status: ready once it can show the item's frames.
    virtual Status playerStatus() const = 0;
    // Why the item failed, when it says.
    virtual std::optional<std::string> itemError() const = 0;

    // Shows the frame at `time` exactly; `done` (any thread) says whether the
    // seek finished: false when a newer seek or cancelPendingSeeks cut it
    // short. Without an item `done`, if given, is called with false.
    virtual void seek(media::MediaTime time, Done done) = 0;
    // Decodes ahead of the current frame so a start shows its frames on time.
    virtual void preroll(double rate, Done done) = 0;
    virtual void cancelPendingSeeks() = 0;
    virtual void cancelPendingPrerolls() = 0;
    // Plays at rate 1 from item time `time`, shown from host time `host`
    // (CLOCK_MONOTONIC, ns), the moment the first audio sample is heard.
    virtual void startAt(media::MediaTime time, std::uint64_t host) = 0;
    // Holds the current frame.
    virtual void pause() = 0;
    // Where frames go; none: they are decoded and dropped.
    virtual void setSink(std::shared_ptr<FrameSink> sink) = 0;
};

}  // namespace bc::playback
