#pragma once
// 32-bit float audio files (CAF, or WAV that becomes RF64 beyond 4 GiB)
// through libsndfile: exact frame counts and random access, any length.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/errors/Failure.h"

namespace bc::media {

enum class AudioFileType { caf, wav };

// A read that runs past the data the file really holds.
class AudioFileEndedEarly : public Failure {
public:
    using Failure::Failure;
};

// Readable audio file of any format libsndfile knows; samples come as float.
// Thread-compatible, not thread-safe.
class AudioFileReader {
public:
    // Throws SystemFailure when the file cannot be opened, Failure when it is
    // not audio libsndfile can read.
    explicit AudioFileReader(const std::filesystem::path& path);
    ~AudioFileReader();
    AudioFileReader(AudioFileReader&&) noexcept;
    AudioFileReader& operator=(AudioFileReader&&) noexcept;

    std::int64_t frames() const;
    int channels() const;
    double sampleRate() const;

    // Planar frames [start, start + count). Throws Failure for a range outside
    // the file, AudioFileEndedEarly when the data stops short, SystemFailure
    // on an I/O error.
    std::vector<std::vector<float>> read(std::int64_t start, std::int64_t count);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// New float file; never replaces an existing one. Close to finish it: a file
// that is not closed explicitly is still finalised by the destructor, but
// errors are lost there.
class AudioFileWriter {
public:
    // Creates `path` exclusively (SystemFailure with EEXIST when it exists).
    AudioFileWriter(const std::filesystem::path& path, AudioFileType type, int channels, double sampleRate);
    ~AudioFileWriter();
    AudioFileWriter(AudioFileWriter&&) noexcept;
    AudioFileWriter& operator=(AudioFileWriter&&) noexcept;

    // Sees every run of frames as it is appended (silence included), in
    // order, once it is accepted: lets a caller digest the file while it is
    // written instead of reading it back.
    using Observer = std::function<void(const std::vector<std::span<const float>>&)>;
    void observe(Observer observer);

    // From now on the file is written by a thread of its own, a few runs
    // behind write(), so a long conversion's writing overlaps its decoding.
    // The file's bytes are those of writing in the caller's thread; a write
    // error comes from a later write() or from close().
    void writeInBackground();

    // Appends frames; every channel must hold the same count. Write errors
    // keep their errno (a full disk stays ENOSPC).
    void write(const std::vector<std::vector<float>>& planar);
    void write(const std::vector<std::span<const float>>& planar);
    // Appends `count` frames of silence.
    void writeSilence(std::int64_t count);
    void close();

    std::int64_t framesWritten() const;
    int channels() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace bc::media
