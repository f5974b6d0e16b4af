#pragma once
// Runs an AacFileWriter on a thread of its own, so that encoding overlaps
// with whatever produces the samples. The file is the one the writer would
// make from the same samples written in one thread: the encoder sees the
// same sample sequence whatever the block sizes.

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/media/AacFileWriter.h"

namespace bc::media {

class BackgroundAacWriter {
public:
    // As AacFileWriter's constructor (the file is created here).
    BackgroundAacWriter(const std::filesystem::path& path, int channels, double sampleRate, int bitRate);
    // Stops the encoding thread; blocks not yet encoded are dropped and the
    // file is left unfinished for the caller to remove.
    ~BackgroundAacWriter();
    BackgroundAacWriter(const BackgroundAacWriter&) = delete;
    BackgroundAacWriter& operator=(const BackgroundAacWriter&) = delete;

    // Queues planar samples (channels of equal length), waiting while two
    // blocks are queued; rethrows an earlier encoding failure.
    void write(std::vector<std::vector<float>> planar);
    // Encodes what is queued and finishes the file; rethrows a failure.
    void close();

private:
    void run();

    AacFileWriter writer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::vector<float>>> queued_;
    std::exception_ptr failure_;
    bool closing_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace bc::media
