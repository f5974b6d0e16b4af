#include "platform/media/ParallelAacWriter.h"

#include <algorithm>

#include "platform/concurrency/ComputePool.h"
#include "platform/errors/Failure.h"
#include "platform/media/AacEncoding.h"

namespace bc::media {

static_assert(ParallelAacWriter::kPreRollFrames + 1 < ParallelAacWriter::kSegmentFrames,
              "a segment's input may overlap only its neighbours'");

struct ParallelAacWriter::Segment {
    std::int64_t index = 0;
    std::int64_t start = 0;  // the first input sample
    std::int64_t end = 0;    // the input's end while the stream goes on
    // Reserved whole when the segment is made, so its encoder reads what is
    // held while later input is appended behind it.
    std::vector<std::vector<float>> samples;
    bool ready = false;  // holds all its input
    bool last = false;   // the stream ends inside its input: the encoder is flushed
    bool taken = false;  // an encode runs on it now
    bool encoded = false;
    std::int64_t encodedTo = 0;  // input samples its encoder has had
    std::unique_ptr<detail::AacEncoder> encoder;
    std::vector<detail::Packet> packets;  // its own, in order

    std::int64_t held() const { return samples.empty() ? 0 : static_cast<std::int64_t>(samples.front().size()); }
};

// What posted encodes share with the writer. A task that starts once the
// writer is gone finds `gone` and returns: the destructor waits only for
// those already inside, never for pool threads busy elsewhere.
struct ParallelAacWriter::Posted {
    std::mutex mutex;
    std::condition_variable left;
    std::size_t inside = 0;
    bool gone = false;
};

struct ParallelAacWriter::Shared {
    std::filesystem::path path;
    detail::AacSettings settings;
    detail::M4aOutput output;
    std::unique_ptr<detail::AacEncoder> first;  // encodes segment 0 and described the stream in the header
    std::int64_t nextPts = 0;                   // where the next packet written must start

    Shared(const std::filesystem::path& file, const detail::AacSettings& s)
        : path(file), settings(s), output(file), first(std::make_unique<detail::AacEncoder>(s, file)) {
        output.start(*first);
        nextPts = -first->context().initial_padding;
    }
};

ParallelAacWriter::ParallelAacWriter(const std::filesystem::path& path, int channels, double sampleRate, int bitRate)
    : ParallelAacWriter(path, channels, sampleRate, bitRate, ComputePool::shared()) {}

ParallelAacWriter::ParallelAacWriter(const std::filesystem::path& path, int channels, double sampleRate, int bitRate,
                                     ComputePool& pool)
    : shared_(std::make_unique<Shared>(path, detail::aacSettings(path, channels, sampleRate, bitRate))),
      pool_(pool),
      posted_(std::make_shared<Posted>()) {
    frameSize_ = shared_->first->frameSize();
    delay_ = shared_->first->context().initial_padding;
    // As many encoders as threads run while two more segments fill. Eight
    // encoders already run at hundreds of times real time; more would only
    // hold more memory.
    segmentLimit_ = std::min<std::size_t>(pool.threads(), 8) + 2;
    encoding_ = std::thread([this] { runEncoders(); });
    writing_ = std::thread([this] { runWriter(); });
}

ParallelAacWriter::~ParallelAacWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        abandon_ = true;
    }
    changed_.notify_all();
    encoding_.join();
    writing_.join();
    // Encodes under way stop between frames.
    std::unique_lock lock(posted_->mutex);
    posted_->gone = true;
    posted_->left.wait(lock, [&] { return posted_->inside == 0; });
}

std::int64_t ParallelAacWriter::inputStart(std::int64_t index) const {
    return index == 0 ? 0 : (index * kSegmentFrames - kPreRollFrames) * frameSize_;
}

// The segment's last packet comes out once the encoder holds `delay_` samples past it.
std::int64_t ParallelAacWriter::inputEnd(std::int64_t index) const { return (index + 1) * kSegmentFrames * frameSize_ + delay_; }

bool ParallelAacWriter::workable(const Segment& segment) const {
    return !segment.taken && !segment.encoded &&
           (segment.ready || segment.held() - segment.encodedTo >= kStepFrames * frameSize_);
}

std::size_t ParallelAacWriter::readyWaiting() const {
    return static_cast<std::size_t>(
        std::count_if(segments_.begin(), segments_.end(), [&](const auto& s) { return workable(*s); }));
}

void ParallelAacWriter::fail(std::unique_lock<std::mutex>& lock, std::exception_ptr failure) {
    if (!lock.owns_lock()) lock.lock();
    if (!failure_) failure_ = std::move(failure);
    abandon_ = true;
    changed_.notify_all();
}

void ParallelAacWriter::write(std::vector<std::vector<float>> planar) {
    const std::string& path = shared_->path.string();
    const int channels = shared_->settings.channels;
    std::unique_lock lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    if (closing_) throw Failure("write " + path + ": the file is closed");
    if (static_cast<int>(planar.size()) != channels) throw Failure("write " + path + ": wrong channel count");
    for (const auto& channel : planar)
        if (channel.size() != planar.front().size()) throw Failure("write " + path + ": channels differ in length");

    const std::int64_t end = received_ + static_cast<std::int64_t>(planar.front().size());
    for (std::int64_t at = received_; at < end;) {
        if (inputStart(nextIndex_) <= at) {
            if (segments_.size() >= segmentLimit_) {
                waitingForRoom_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return failure_ || segments_.size() < segmentLimit_; });
                waitingForRoom_ = false;
            }
            if (failure_) std::rethrow_exception(failure_);
            auto segment = std::make_unique<Segment>();
            segment->index = nextIndex_;
            segment->start = inputStart(nextIndex_);
            segment->end = inputEnd(nextIndex_);
            segment->samples.resize(static_cast<std::size_t>(channels));
            for (auto& samples : segment->samples) samples.reserve(static_cast<std::size_t>(segment->end - segment->start));
            segments_.push_back(std::move(segment));
            ++nextIndex_;
            continue;
        }
        const std::int64_t pieceEnd = std::min(end, inputStart(nextIndex_));
        for (auto& segment : segments_) {
            if (segment->ready) continue;
            const std::int64_t to = std::min(pieceEnd, segment->end);
            for (int c = 0; c < channels; ++c) {
                const auto& from = planar[static_cast<std::size_t>(c)];
                segment->samples[static_cast<std::size_t>(c)].insert(segment->samples[static_cast<std::size_t>(c)].end(),
                                                                     from.begin() + (at - received_), from.begin() + (to - received_));
            }
            if (segment->start + segment->held() == segment->end) {
                segment->ready = true;
                changed_.notify_all();
            }
        }
        at = pieceEnd;
    }
    received_ = end;
    changed_.notify_all();  // segments under way may have enough new input
}

void ParallelAacWriter::close() {
    std::unique_lock lock(mutex_);
    if (!closing_) {
        closing_ = true;
        if (nextIndex_ == 0) {
            // Nothing was written: one encoder still makes the empty stream's file.
            auto segment = std::make_unique<Segment>();
            segment->samples.resize(static_cast<std::size_t>(shared_->settings.channels));
            segments_.push_back(std::move(segment));
            nextIndex_ = 1;
        }
        for (auto& segment : segments_)
            if (!segment->ready) segment->ready = segment->last = true;
        changed_.notify_all();
    }
    changed_.wait(lock, [&] { return finished_; });
    if (failure_) std::rethrow_exception(failure_);
}

void ParallelAacWriter::runEncoders() {
    std::unique_lock lock(mutex_);
    try {
        for (;;) {
            // While the stream goes on, every segment with enough input not
            // yet encoded goes to the pool.
            // Once it has ended, or while the caller waits for room, this
            // thread encodes too (the caller's own thread is waiting), so the
            // encodes go on even when every pool thread is busy elsewhere.
            changed_.wait(lock, [&] {
                const std::size_t ready = readyWaiting();
                return stopping_ || failure_ || ready > queued_ || ((closing_ || waitingForRoom_) && ready > 0) ||
                       (closing_ && ready == 0);
            });
            if (stopping_ || failure_) return;
            const std::size_t ready = readyWaiting();
            // After close every segment is ready: once none is left, none comes.
            if (ready == 0) return;
            const bool runHere = closing_ || waitingForRoom_;
            std::size_t toPost = ready > queued_ ? ready - queued_ : 0;
            if (runHere && toPost > 0) --toPost;
            queued_ += toPost;
            lock.unlock();
            for (std::size_t i = 0; i < toPost; ++i)
                pool_.post([this, posted = posted_] {
                    {
                        const std::lock_guard entry(posted->mutex);
                        if (posted->gone) return;
                        ++posted->inside;
                    }
                    encodeReady(true);
                    const std::lock_guard exit(posted->mutex);
                    if (--posted->inside == 0) posted->left.notify_all();
                });
            if (runHere) encodeReady(false);
            lock.lock();
        }
    } catch (...) {
        fail(lock, std::current_exception());
    }
}

// Encodes the input held by one segment that has enough of it, whichever
// comes first, and goes on while more arrives: the segments differ only in
// their input, and an encoder is given it one frame at a time however it
// arrives, so which task encodes which part does not change the file.
void ParallelAacWriter::encodeReady(bool posted) {
    std::unique_lock lock(mutex_);
    if (posted) --queued_;
    if (abandon_) return;
    Segment* segment = nullptr;
    for (auto& s : segments_)
        if (workable(*s)) {
            segment = s.get();
            break;
        }
    if (!segment) return;
    segment->taken = true;
    changed_.notify_all();  // after close, the last one taken ends the handing out
    try {
        for (;;) {
            const bool finishing = segment->ready;
            const std::int64_t from = segment->encodedTo;
            const std::int64_t to = finishing ? segment->held() : from + (segment->held() - from) / frameSize_ * frameSize_;
            lock.unlock();
            if (!encode(*segment, from, to, finishing)) return;
            lock.lock();
            segment->encodedTo = to;
            if (finishing) {
                segment->encoded = true;
                changed_.notify_all();
                return;
            }
            if (!segment->ready && segment->held() - to < kStepFrames * frameSize_) {
                segment->taken = false;  // until more input arrives
                changed_.notify_all();
                return;
            }
        }
    } catch (...) {
        fail(lock, std::current_exception());
    }
}

// Writes the encoded segments in stream order, then finishes the file.
void ParallelAacWriter::runWriter() {
    std::unique_lock lock(mutex_);
    try {
        for (;;) {
            changed_.wait(lock, [&] {
                return stopping_ || failure_ || (!segments_.empty() && segments_.front()->encoded) ||
                       (closing_ && segments_.empty());
            });
            if (stopping_ || failure_) break;
            if (segments_.empty()) {
                lock.unlock();
                shared_->output.finish();
                lock.lock();
                break;
            }
            std::unique_ptr<Segment> segment = std::move(segments_.front());
            segments_.pop_front();
            changed_.notify_all();  // room for the next segment
            lock.unlock();
            for (auto& packet : segment->packets) {
                if (packet->pts != shared_->nextPts)
                    throw Failure("encode " + shared_->path.string() + ": the encoder's packets do not follow its frames");
                shared_->nextPts = packet->pts + packet->duration;
                shared_->output.write(*packet);
            }
            segment.reset();
            lock.lock();
        }
    } catch (...) {
        fail(lock, std::current_exception());
    }
    if (!lock.owns_lock()) lock.lock();
    finished_ = true;
    changed_.notify_all();
}

bool ParallelAacWriter::encode(Segment& segment, std::int64_t from, std::int64_t to, bool finishing) {
    if (!segment.encoder)
        segment.encoder =
            segment.index == 0 ? std::move(shared_->first) : std::make_unique<detail::AacEncoder>(shared_->settings, shared_->path);
    detail::AacEncoder& encoder = *segment.encoder;
    // The segment's own packets: those the one encoder would number
    // index * kSegmentFrames up to the next segment's first.
    const std::int64_t ownFrom = segment.index * kSegmentFrames * frameSize_ - delay_;
    const std::int64_t ownTo = ownFrom + kSegmentFrames * frameSize_;
    std::vector<detail::Packet> packets;
    const auto keepOwn = [&] {
        for (auto& packet : packets)
            if (packet->pts >= ownFrom && packet->pts < ownTo) segment.packets.push_back(std::move(packet));
        packets.clear();
    };
    std::vector<const float*> channels(segment.samples.size());
    for (std::int64_t at = from; at < to; at += frameSize_) {
        if (abandon_) return false;
        for (std::size_t c = 0; c < channels.size(); ++c) channels[c] = segment.samples[c].data() + at;
        encoder.encode(channels, static_cast<int>(std::min(frameSize_, to - at)), segment.start + at, packets);
        keepOwn();
    }
    if (!finishing) return true;
    if (segment.last) {
        encoder.flush(packets);
        keepOwn();
    }
    if (!segment.last && static_cast<std::int64_t>(segment.packets.size()) != kSegmentFrames)
        throw Failure("encode " + shared_->path.string() + ": the encoder's packets do not follow its frames");
    segment.samples = {};
    segment.encoder.reset();
    return true;
}

}  // namespace bc::media
