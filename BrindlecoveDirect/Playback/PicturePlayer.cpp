/*
 * Decodes a recording's picture on one thread and hands each frame to the sink when its time is
 * heard. Public calls change state under mutex_, queue a command where decoding is needed, and
 * wake run(). That loop alone touches the reader and the decoded frames, and it releases the mutex
 * while it decodes, calls the sink or reports through done. Every command carries the item number
 * current when it was queued, so work for a replaced file is recognised and dropped.
 */
#include "BrindlecoveDirect/Playback/PicturePlayer.h"

#include "BrindlecoveDirect/Playback/FrameSink.h"
#include "platform/audio/AudioOutput.h"
#include "platform/media/VideoFrameReader.h"

#include <exception>

namespace bc::playback {

namespace {

constexpr std::size_t kAhead = 3;  // frames decoded ahead while playing
// How often run() compares the clock with the next frame while playing. At 60 frames a second a
// frame lasts about 16.7 ms, which leaves roughly four looks for each.
constexpr auto kPlayPoll = std::chrono::milliseconds(4);

}  // namespace

// One request to the decode thread. The item is the generation it was queued for; id numbers seeks
// and prerolls in separate series, and an open leaves it 0 and has no done.
struct PicturePlayer::Command {
    enum class Kind { open, seek, preroll } kind = Kind::open;
    std::uint64_t item = 0;
    std::optional<std::filesystem::path> file;
    media::MediaTime time;
    std::uint64_t id = 0;
    Done done;
};

PicturePlayer::PicturePlayer(AudioClock audio, HostClock host)
    : audio_(std::move(audio)), host_(host ? std::move(host) : HostClock(audio::monotonicNanos)) {
    // Started in the body, when every member that run() reads has been initialised.
    thread_ = std::thread([this] { run(); });
}

PicturePlayer::~PicturePlayer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The wait lasts as long as a decode or sink call already under way, since run() looks at
    // stopping_ between steps.
    thread_.join();
}

void PicturePlayer::replaceItem(std::optional<std::filesystem::path> file) {
    {
        std::lock_guard lock(mutex_);
        // Outdates everything queued so far: if this goes from 4 to 5, a waiting seek for item 4
        // reports false and a waiting open for it is skipped. The status stays unknown until run()
        // has tried the file. Without a file, the open command just closes the reader and clears
        // the picture.
        ++item_;
        hasItem_ = file.has_value();
        status_ = Status::unknown;
        error_.reset();
        playing_ = false;
        auto command = std::make_unique<Command>();
        command->kind = Command::Kind::open;
        command->item = item_;
        command->file = std::move(file);
        commands_.push_back(std::move(command));
    }
    wake_.notify_all();
}

bool PicturePlayer::hasItem() const {
    std::lock_guard lock(mutex_);
    return hasItem_;
}

PreviewPicture::Status PicturePlayer::itemStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

PreviewPicture::Status PicturePlayer::playerStatus() const {
    std::lock_guard lock(mutex_);
    // The player can show frames once its item opened; a failed item leaves it merely not ready.
    return status_ == Status::readyToPlay ? Status::readyToPlay : Status::unknown;
}

std::optional<std::string> PicturePlayer::itemError() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void PicturePlayer::seek(media::MediaTime time, Done done) {
    {
        std::lock_guard lock(mutex_);
        if (!hasItem_) {
            if (done) done(false);
            return;
        }
        // A seek ends playback; startAt() has to be called again afterwards.
        playing_ = false;
        auto command = std::make_unique<Command>();
        command->kind = Command::Kind::seek;
        command->item = item_;
        command->time = time;
        command->id = ++seeks_;
        command->done = std::move(done);
        commands_.push_back(std::move(command));
    }
    wake_.notify_all();
}

void PicturePlayer::preroll(double, Done done) {
    {
        std::lock_guard lock(mutex_);
        if (!hasItem_) {
            if (done) done(false);
            return;
        }
        // Asks run() to fill the decoded queue so that startAt() finds frames ready. Unlike a
        // seek, it leaves playing_ as it is.
        auto command = std::make_unique<Command>();
        command->kind = Command::Kind::preroll;
        command->item = item_;
        command->id = ++prerolls_;
        command->done = std::move(done);
        commands_.push_back(std::move(command));
    }
    wake_.notify_all();
}

void PicturePlayer::cancelPendingSeeks() {
    {
        std::lock_guard lock(mutex_);
        // Cancels by number: after three seeks the mark is 3, and a later seek gets 4 and is
        // unaffected. A seek already decoding is not broken off; it may still show its frame, but
        // it reports false.
        seeksCancelledThrough_ = seeks_;
    }
    wake_.notify_all();
}

void PicturePlayer::cancelPendingPrerolls() {
    {
        std::lock_guard lock(mutex_);
        prerollsCancelledThrough_ = prerolls_;
    }
    wake_.notify_all();
}

void PicturePlayer::startAt(media::MediaTime time, std::uint64_t host) {
    {
        std::lock_guard lock(mutex_);
        if (!hasItem_) return;
        // May come before the file has been opened: the open leaves playing_ set, and run() starts
        // showing frames once it has a reader.
        playing_ = true;
        startTime_ = time;
        startHost_ = host;
    }
    wake_.notify_all();
}

void PicturePlayer::pause() {
    std::lock_guard lock(mutex_);
    playing_ = false;
}

void PicturePlayer::setSink(std::shared_ptr<FrameSink> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void PicturePlayer::present(std::shared_ptr<const media::VideoFrame> frame) {
    std::shared_ptr<FrameSink> sink;
    {
        std::lock_guard lock(mutex_);
        // The copy keeps the sink alive through the call even if setSink() replaces it meanwhile,
        // and the call itself runs without the mutex.
        sink = sink_;
    }
    if (sink) sink->present(std::move(frame));
}

void PicturePlayer::run() {
    std::unique_ptr<media::VideoFrameReader> reader;
    std::uint64_t openItem = 0;
    std::shared_ptr<const media::VideoFrame> shown;
    std::deque<std::shared_ptr<const media::VideoFrame>> ahead;
    bool ended = false;  // the decoder has nothing more (end, or a frame it could not decode)

    // Needs a reader, and is called with the mutex released because decoding can be slow. Once
    // ended is set it does nothing until a seek or an open clears it.
    const auto decodeAhead = [&](std::size_t count) {
        while (!ended && ahead.size() < count) {
            try {
                auto frame = reader->next();
                if (!frame) {
                    ended = true;
                    break;
                }
                ahead.push_back(std::move(frame));
            } catch (const std::exception&) {
                ended = true;  // hold the last good frame
            }
        }
    };

    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!commands_.empty()) {
            std::unique_ptr<Command> command = std::move(commands_.front());
            commands_.pop_front();
            const bool current = command->item == item_;
            if (command->kind == Command::Kind::open) {
                // The newer item queued its own open behind this one.
                if (!current) continue;
                const auto file = command->file;
                lock.unlock();
                reader.reset();
                ahead.clear();
                shown.reset();
                ended = false;
                // Clears the old picture before the new file is opened, so it does not linger
                // while opening takes its time or fails.
                present(nullptr);
                std::unique_ptr<media::VideoFrameReader> opened;
                std::optional<std::string> failure;
                if (file) {
                    try {
                        opened = std::make_unique<media::VideoFrameReader>(*file);
                    } catch (const std::exception& error) {
                        failure = error.what();
                    }
                }
                lock.lock();
                if (command->item != item_) continue;  // replaced meanwhile
                reader = std::move(opened);
                openItem = command->item;
                if (file) {
                    status_ = reader ? Status::readyToPlay : Status::failed;
                    error_ = failure;
                }
                continue;
            }
            const bool seek = command->kind == Command::Kind::seek;
            const bool cancelled = seek ? command->id <= seeksCancelledThrough_ : command->id <= prerollsCancelledThrough_;
            // A newer seek queued behind this one makes it moot.
            bool superseded = false;
            // With seeks 7, 8 and 9 waiting, 7 and 8 report false and just 9 is decoded, which
            // keeps dragging the position responsive.
            for (const auto& later : commands_) superseded = superseded || (seek && later->kind == Command::Kind::seek);
            if (!current || cancelled || superseded || !reader || openItem != item_) {
                lock.unlock();
                if (command->done) command->done(false);
                lock.lock();
                continue;
            }
            lock.unlock();
            bool finished = true;
            if (seek) {
                // Frames decoded ahead belong to the old position, and a decoder that had reached
                // the end can deliver again after a seek.
                ahead.clear();
                ended = false;
                try {
                    if (auto frame = reader->seek(command->time)) {
                        shown = frame;
                        present(std::move(frame));
                    }
                } catch (const std::exception&) {
                    finished = false;
                }
            } else {
                decodeAhead(kAhead);
            }
            lock.lock();
            // Checked again because a cancel can arrive while the mutex is released for decoding.
            if (seek ? command->id <= seeksCancelledThrough_ : command->id <= prerollsCancelledThrough_) finished = false;
            lock.unlock();
            if (command->done) command->done(finished);
            lock.lock();
            continue;
        }
        if (playing_ && reader && openItem == item_) {
            const media::MediaTime startTime = startTime_;
            const std::uint64_t startHost = startHost_;
            lock.unlock();
            const std::uint64_t now = host_();
            double clock = startTime.seconds();
            // Before the start host the clock stands at the start time, which also keeps the
            // unsigned subtraction from wrapping. After it the audio clock decides; without one,
            // host time does: a start at 2 s and 250,000,000 ns elapsed give 2.25 s.
            if (now >= startHost) {
                const std::optional<double> heard = audio_ ? audio_() : std::nullopt;
                clock = heard ? *heard : startTime.seconds() + double(now - startHost) / 1e9;
            }
            decodeAhead(kAhead);
            std::shared_ptr<const media::VideoFrame> due;
            // Takes the latest frame that is due and skips the ones before it. With frames at
            // 1.00, 1.04 and 1.08 s and the clock at 1.05, the one at 1.04 is shown. Refilling
            // inside the loop lets it catch up by more than kAhead frames.
            while (!ahead.empty() && ahead.front()->time.seconds() <= clock) {
                due = std::move(ahead.front());
                ahead.pop_front();
                decodeAhead(kAhead);
            }
            if (due && due != shown) {
                shown = due;
                present(std::move(due));
            }
            lock.lock();
            // A command or the destructor ends the wait early; a pause is noticed at the next
            // look.
            wake_.wait_for(lock, kPlayPoll, [&] { return stopping_ || !commands_.empty(); });
            continue;
        }
        wake_.wait(lock, [&] { return stopping_ || !commands_.empty() || (playing_ && reader != nullptr); });
    }
}

}  // namespace bc::playback
