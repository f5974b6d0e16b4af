#pragma once
// AAC in an MPEG-4 audio file (".m4a"), encoded in segments side by side on
// the compute pool, for streams too long to wait for one encoder.
//
// The stream is cut on the encoder's frame grid into segments of
// kSegmentFrames frames. Each segment has an encoder of its own that starts
// kPreRollFrames frames early and reads one frame past the segment's end, as
// the one encoder of AacFileWriter would have, so that its window decisions,
// rate control and psychoacoustic model are settled where the segment's own
// packets begin; the early packets are dropped. The first segment starts at the stream's start
// exactly as AacFileWriter does (the same priming). Packets go into the file
// in stream order, with the times the one encoder gives them, so the file's
// length, edit list and tags are those of AacFileWriter's file. The plan
// depends on the stream alone: any pool size makes the same file.
//
// A segment goes to the pool as soon as it holds some input, and its encoder
// follows the input as it arrives, so most of the encoding, lead-ins
// included, overlaps whatever produces the stream; once the stream ends, the
// thread that hands them out encodes too. At most as many segments as the
// pool has threads (up to eight) plus two are held (about 25 MB each in
// stereo), so memory stays bounded however long the stream is.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace bc {
class ComputePool;
}

namespace bc::media {

class ParallelAacWriter {
public:
    // Encoder frames per segment, and those encoded before each segment
    // (after the first) to bring its encoder into step. Window decisions
    // settle within 3 frames and the rate control within a few dozen; what
    // takes longest is the psychoacoustic model's range of perceptual
    // entropy, against which it weighs each frame's bit demand. A fresh
    // encoder starts that range from fixed values, its first frame (silence,
    // then the stream) widens it for good, and its lower end creeps toward
    // the stream's by 1/512 a frame. With a lead-in of 128 frames, segments
    // of loud, spectrally rich speech were allotted bits unlike the one
    // encoder's: frames far off the source, bursts up to 4 dB over it, true
    // peaks over the polish's ceiling. After 1024 frames the range is close
    // enough that the decoded error is the one encoder's; segments of twice
    // that keep the lead-in at half the encoding.
    static constexpr std::int64_t kSegmentFrames = 2048;
    static constexpr std::int64_t kPreRollFrames = 1024;
    // Input frames a segment gathers before an encode takes it on while the
    // stream goes on.
    static constexpr std::int64_t kStepFrames = 64;

    // As AacFileWriter's constructor (the file is created here). Encodes on
    // `pool`, by default the process's shared one.
    ParallelAacWriter(const std::filesystem::path& path, int channels, double sampleRate, int bitRate);
    ParallelAacWriter(const std::filesystem::path& path, int channels, double sampleRate, int bitRate, ComputePool& pool);
    // Stops the encoders; what is not yet written is dropped and the file is
    // left unfinished for the caller to remove.
    ~ParallelAacWriter();
    ParallelAacWriter(const ParallelAacWriter&) = delete;
    ParallelAacWriter& operator=(const ParallelAacWriter&) = delete;

    // Takes planar samples (channels of equal length), waiting while the
    // segments held are at their limit; rethrows an earlier encoding or
    // writing failure.
    void write(std::vector<std::vector<float>> planar);
    // Encodes what is left and finishes the file; rethrows a failure.
    void close();

private:
    struct Segment;
    struct Shared;

    void runEncoders();
    void runWriter();
    void encodeReady(bool posted);
    bool workable(const Segment& segment) const;
    bool encode(Segment& segment, std::int64_t from, std::int64_t to, bool finishing);
    void fail(std::unique_lock<std::mutex>& lock, std::exception_ptr failure);
    std::size_t readyWaiting() const;
    std::int64_t inputStart(std::int64_t index) const;
    std::int64_t inputEnd(std::int64_t index) const;

    std::unique_ptr<Shared> shared_;
    ComputePool& pool_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<Segment>> segments_;  // not yet written, in stream order
    std::size_t segmentLimit_ = 4;  // segments held at once
    std::size_t queued_ = 0;        // encodes posted to the pool and not yet started
    // Kept by the posted encodes, which may run after the writer is gone.
    struct Posted;
    std::shared_ptr<Posted> posted_;
    bool waitingForRoom_ = false;
    std::int64_t frameSize_ = 1024;
    std::int64_t delay_ = 1024;  // the encoder's priming, in samples
    std::int64_t received_ = 0;  // samples per channel taken so far
    std::int64_t nextIndex_ = 0;  // the segment made next
    std::exception_ptr failure_;
    std::atomic<bool> abandon_ = false;  // a failure or the destructor: encoders stop between frames
    bool closing_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    // One thread hands ready segments to the pool, another writes the file,
    // so that no pool thread waits on the disk.
    std::thread encoding_;
    std::thread writing_;
};

}  // namespace bc::media
