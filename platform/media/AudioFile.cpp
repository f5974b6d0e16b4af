#include "platform/media/AudioFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include "platform/media/SampleMagnitudes.h"

namespace bc::media {

namespace {

// libsndfile over our own descriptor, so that the errno of a failed read or
// write survives to the caller instead of becoming a generic error text.
struct FileChannel {
    int fd = -1;
    int lastErrno = 0;
    std::filesystem::path path;

    ~FileChannel() {
        if (fd >= 0) ::close(fd);
    }
};

sf_count_t channelLength(void* user) {
    auto* channel = static_cast<FileChannel*>(user);
    struct stat info;
    if (::fstat(channel->fd, &info) != 0) {
        channel->lastErrno = errno;
        return -1;
    }
    return info.st_size;
}

sf_count_t channelSeek(sf_count_t offset, int whence, void* user) {
    auto* channel = static_cast<FileChannel*>(user);
    off_t position = ::lseek(channel->fd, offset, whence);
    if (position < 0) channel->lastErrno = errno;
    return position;
}

sf_count_t channelRead(void* buffer, sf_count_t count, void* user) {
    auto* channel = static_cast<FileChannel*>(user);
    auto* bytes = static_cast<char*>(buffer);
    sf_count_t done = 0;
    while (done < count) {
        ssize_t got = ::read(channel->fd, bytes + done, static_cast<std::size_t>(count - done));
        if (got < 0) {
            if (errno == EINTR) continue;
            channel->lastErrno = errno;
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

sf_count_t channelWrite(const void* buffer, sf_count_t count, void* user) {
    auto* channel = static_cast<FileChannel*>(user);
    const auto* bytes = static_cast<const char*>(buffer);
    sf_count_t done = 0;
    while (done < count) {
        ssize_t put = ::write(channel->fd, bytes + done, static_cast<std::size_t>(count - done));
        if (put < 0) {
            if (errno == EINTR) continue;
            channel->lastErrno = errno;
            break;
        }
        done += put;
    }
    return done;
}

sf_count_t channelTell(void* user) {
    auto* channel = static_cast<FileChannel*>(user);
    return ::lseek(channel->fd, 0, SEEK_CUR);
}

SF_VIRTUAL_IO virtualIo() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = channelLength;
    io.seek = channelSeek;
    io.read = channelRead;
    io.write = channelWrite;
    io.tell = channelTell;
    return io;
}

// SystemFailure when the channel saw an OS error, else a Failure naming the
// library's reason.
[[noreturn]] void throwFileError(FileChannel& channel, SNDFILE* file, const std::string& operation) {
    if (channel.lastErrno != 0) throwSystemFailure(operation, channel.path.string(), channel.lastErrno);
    throw Failure(operation + " " + channel.path.string() + ": " + sf_strerror(file));
}

}  // namespace

struct AudioFileReader::State {
    FileChannel channel;
    SF_VIRTUAL_IO io = virtualIo();
    SNDFILE* file = nullptr;
    SF_INFO info{};
    std::vector<float> interleaved;

    ~State() {
        if (file) sf_close(file);
    }
};

AudioFileReader::AudioFileReader(const std::filesystem::path& path) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.channel.path = path;
    s.channel.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.channel.fd < 0) throwSystemFailure("open", path.string(), errno);
    s.file = sf_open_virtual(&s.io, SFM_READ, &s.info, &s.channel);
    if (!s.file) throwFileError(s.channel, nullptr, "open audio file");
    if (s.info.channels < 1 || s.info.frames < 0) throw Failure("open audio file " + path.string() + ": no audio channels");
}

AudioFileReader::~AudioFileReader() = default;
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;

std::int64_t AudioFileReader::frames() const { return state_->info.frames; }
int AudioFileReader::channels() const { return state_->info.channels; }
double AudioFileReader::sampleRate() const { return state_->info.samplerate; }

std::vector<std::vector<float>> AudioFileReader::read(std::int64_t start, std::int64_t count) {
    State& s = *state_;
    const int channelCount = s.info.channels;
    if (start < 0 || count < 0 || start > s.info.frames || count > s.info.frames - start)
        throw Failure("read audio file " + s.channel.path.string() + ": frame range outside the file");
    std::vector<std::vector<float>> planar(static_cast<std::size_t>(channelCount),
                                           std::vector<float>(static_cast<std::size_t>(count)));
    if (count == 0) return planar;
    s.channel.lastErrno = 0;
    if (sf_seek(s.file, start, SEEK_SET) != start) throwFileError(s.channel, s.file, "seek in audio file");
    constexpr std::int64_t kPiece = 16384;
    s.interleaved.resize(static_cast<std::size_t>(std::min(count, kPiece) * channelCount));
    std::int64_t done = 0;
    while (done < count) {
        const std::int64_t want = std::min(count - done, kPiece);
        const sf_count_t got = sf_readf_float(s.file, s.interleaved.data(), want);
        if (got < want) {
            if (s.channel.lastErrno != 0 || sf_error(s.file) != SF_ERR_NO_ERROR) throwFileError(s.channel, s.file, "read audio file");
            throw AudioFileEndedEarly("read audio file " + s.channel.path.string() + ": the audio data ends early");
        }
        const float* source = s.interleaved.data();
        for (std::int64_t frame = 0; frame < got; ++frame)
            for (int c = 0; c < channelCount; ++c) planar[static_cast<std::size_t>(c)][static_cast<std::size_t>(done + frame)] = *source++;
        done += got;
    }
    return planar;
}

// A CAF file's peak chunk, taken by us rather than by libsndfile (whose
// scalar scan, a channel at a time, costs as much as the writing itself),
// with libsndfile's exact rule: per call into the library, each channel's
// largest |x| from its first sample on, a later sample counting only when
// strictly larger (so a NaN is passed over, and a NaN first sample leaves
// that call out); a call's peak replaces the file's only when strictly
// larger; the position is the frame of the peak's first occurrence.
struct ChannelPeak {
    float value = 0;
    std::int64_t position = 0;
};

// The header libsndfile writes for float CAF without a peak chunk: 'caff',
// 'desc' at 8, 'free' at 52, 'data' at 4080, samples from 4096.
constexpr std::size_t kCafDescEnd = 52;
constexpr std::size_t kCafDataChunk = 4080;
constexpr std::size_t kCafHeader = 4096;

// Whether our peak chunk and a free chunk still fit before the data chunk.
bool peakChunkFits(int channels) { return kCafDescEnd + 16 + 12 * static_cast<std::size_t>(channels) + 12 <= kCafDataChunk; }

void updatePeaks(std::vector<ChannelPeak>& peaks, const float* samples, std::size_t frames, std::int64_t firstFrame) {
    const auto channels = peaks.size();
    if (frames == 0) return;
    // Interleaved mono or stereo: each channel keeps its own vector lanes.
    float lanes[4] = {0, 0, 0, 0};
    const std::size_t covered = channels <= 2 ? laneMagnitudes(samples, frames * channels, 0.0f, lanes) : 0;
    for (std::size_t c = 0; c < channels; ++c) {
        const float first = std::fabs(samples[c]);
        if (std::isnan(first)) continue;
        float best = first;
        for (std::size_t lane = c; lane < 4 && covered > 0; lane += channels) best = std::max(best, lanes[lane]);
        // The strict comparison passes NaNs over, as the lanes do.
        for (std::size_t i = covered / channels; i < frames; ++i) {
            const float v = std::fabs(samples[i * channels + c]);
            if (best < v) best = v;
        }
        if (!(best > peaks[c].value)) continue;
        // The first frame holding it; only when the file's peak rises.
        std::size_t at = 0;
        while (at < frames && std::fabs(samples[at * channels + c]) != best) ++at;
        peaks[c].value = best;
        peaks[c].position = firstFrame + static_cast<std::int64_t>(at < frames ? at : 0);
    }
}

// A peak (never negative, never NaN) as libsndfile's header writer encodes
// floats: IEEE bits, but magnitudes under 1e-30 as zero, and infinity as
// its portable encoder comes out with on this platform (0.5).
std::uint32_t peakValueBits(float value) {
    if (std::fabs(static_cast<double>(value)) < 1e-30) return 0;
    if (std::isinf(value)) return 0x3f000000u;
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

void putBigEndian(std::uint8_t* out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

// Interleaved frames on their way to libsndfile, written in calls of at
// most kWritePiece frames each (the file's peak chunk is taken per call).
struct PendingRun {
    std::vector<float> interleaved;
    std::size_t frames = 0;
};

constexpr std::size_t kWritePiece = 16384;
constexpr std::size_t kRunFrames = 4 * kWritePiece;
// Runs the background writer may hold (each up to one write() call's frames).
constexpr std::size_t kRunsBehind = 8;

struct AudioFileWriter::State {
    FileChannel channel;
    SF_VIRTUAL_IO io = virtualIo();
    SNDFILE* file = nullptr;
    int channels = 0;
    std::int64_t written = 0;
    std::vector<float> interleaved;
    Observer observer;

    // The background writer, when there is one; the rest under `mutex`.
    std::thread writer;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<PendingRun> pending;
    std::vector<std::vector<float>> spare;
    bool stopping = false;
    bool busy = false;
    std::exception_ptr failure;

    // Our own peak chunk for CAF (see ChannelPeak); empty when libsndfile
    // takes it. `fileFrames` counts the frames handed to libsndfile.
    std::vector<ChannelPeak> peaks;
    std::int64_t fileFrames = 0;

    ~State() {
        stopWriter();
        if (file) {
            sf_close(file);
            try {
                writePeakChunk();
            } catch (...) {
                // A file not closed explicitly loses its errors, as documented.
            }
        }
    }

    // Puts our peak chunk where libsndfile's would stand, shortening the
    // free chunk after it: the bytes libsndfile writes with its own.
    void writePeakChunk() {
        if (peaks.empty()) return;
        std::uint8_t header[kCafHeader];
        if (::pread(channel.fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header))
            throw Failure("finish audio file " + channel.path.string() + ": its header cannot be read back");
        if (std::memcmp(header, "caff", 4) != 0 || std::memcmp(header + 8, "desc", 4) != 0 || std::memcmp(header + kCafDescEnd, "free", 4) != 0 ||
            std::memcmp(header + kCafDataChunk, "data", 4) != 0)
            throw Failure("finish audio file " + channel.path.string() + ": unexpected header layout");
        std::uint8_t* at = header + kCafDescEnd;
        std::memcpy(at, "peak", 4);
        putBigEndian(at + 4, 4 + 12 * peaks.size(), 8);
        putBigEndian(at + 12, 0, 4);  // edit count
        at += 16;
        for (const ChannelPeak& peak : peaks) {
            putBigEndian(at, peakValueBits(peak.value), 4);
            putBigEndian(at + 4, static_cast<std::uint64_t>(peak.position), 8);
            at += 12;
        }
        const std::size_t freeSize = kCafDataChunk - static_cast<std::size_t>(at - header) - 12;
        std::memcpy(at, "free", 4);
        putBigEndian(at + 4, freeSize, 8);
        std::memset(at + 12, 0, freeSize);
        const std::size_t length = kCafDataChunk - kCafDescEnd;
        std::size_t done = 0;
        while (done < length) {
            const ssize_t put = ::pwrite(channel.fd, header + kCafDescEnd + done, length - done, static_cast<off_t>(kCafDescEnd + done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) throwSystemFailure("finish audio file", channel.path.string(), put < 0 ? errno : EIO);
            done += static_cast<std::size_t>(put);
        }
    }

    // Writes `frames` interleaved frames in pieces; throws on a short write.
    void put(const float* samples, std::size_t frames) {
        std::size_t done = 0;
        while (done < frames) {
            const std::size_t n = std::min(frames - done, kWritePiece);
            const float* piece = samples + done * static_cast<std::size_t>(channels);
            if (!peaks.empty()) updatePeaks(peaks, piece, n, fileFrames);
            channel.lastErrno = 0;
            const sf_count_t count = sf_writef_float(file, piece, static_cast<sf_count_t>(n));
            if (count != static_cast<sf_count_t>(n)) throwFileError(channel, file, "write audio file");
            done += n;
            fileFrames += static_cast<std::int64_t>(n);
        }
    }

    void writeBehind() {
        for (;;) {
            PendingRun run;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !pending.empty(); });
                if (pending.empty()) return;
                run = std::move(pending.front());
                pending.pop_front();
                busy = !failure;
            }
            changed.notify_all();
            std::exception_ptr error;
            if (busy) {
                try {
                    put(run.interleaved.data(), run.frames);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            {
                const std::lock_guard lock(mutex);
                busy = false;
                if (error && !failure) failure = error;
                spare.push_back(std::move(run.interleaved));
            }
            changed.notify_all();
        }
    }

    // Waits until every run handed over is written; rethrows its failure.
    void drain() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return pending.empty() && !busy; });
        if (failure) std::rethrow_exception(failure);
    }

    // Ends the background writer once what it holds is written.
    void stopWriter() {
        if (!writer.joinable()) return;
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        writer.join();
    }
};

AudioFileWriter::AudioFileWriter(const std::filesystem::path& path, AudioFileType type, int channels, double sampleRate)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.channel.path = path;
    if (channels < 1 || channels > 1024 || !(sampleRate >= 1.0) || sampleRate > std::numeric_limits<int>::max())
        throw Failure("create audio file " + path.string() + ": invalid channel count or sample rate");
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = static_cast<int>(sampleRate);
    // Little-endian floats: the machine's own order, no swapping on either side.
    info.format = (type == AudioFileType::caf ? SF_FORMAT_CAF : SF_FORMAT_RF64) | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE;
    if (!sf_format_check(&info)) throw Failure("create audio file " + path.string() + ": unsupported format");
    // Read-write because libsndfile revisits the header when it closes.
    s.channel.fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
    if (s.channel.fd < 0) throwSystemFailure("create", path.string(), errno);
    s.file = sf_open_virtual(&s.io, SFM_WRITE, &info, &s.channel);
    if (!s.file) throwFileError(s.channel, nullptr, "create audio file");
    // A WAV stays a plain WAV unless it outgrows the 4 GiB RIFF limit.
    if (type == AudioFileType::wav) sf_command(s.file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    if (type == AudioFileType::caf && peakChunkFits(channels)) {
        sf_command(s.file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
        s.peaks.resize(static_cast<std::size_t>(channels));
    }
    s.channels = channels;
}

AudioFileWriter::~AudioFileWriter() = default;
AudioFileWriter::AudioFileWriter(AudioFileWriter&&) noexcept = default;
AudioFileWriter& AudioFileWriter::operator=(AudioFileWriter&&) noexcept = default;

void AudioFileWriter::write(const std::vector<std::vector<float>>& planar) {
    std::vector<std::span<const float>> views(planar.begin(), planar.end());
    write(views);
}

void AudioFileWriter::write(const std::vector<std::span<const float>>& planar) {
    State& s = *state_;
    if (!s.file) throw Failure("write audio file " + s.channel.path.string() + ": the file is closed");
    if (static_cast<int>(planar.size()) != s.channels)
        throw Failure("write audio file " + s.channel.path.string() + ": wrong channel count");
    const std::size_t count = planar.empty() ? 0 : planar.front().size();
    for (const auto& channel : planar)
        if (channel.size() != count) throw Failure("write audio file " + s.channel.path.string() + ": channels differ in length");
    // In runs of whole pieces, so the calls into libsndfile are those of a
    // plain piece-by-piece write and a run's copy stays small.
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, kRunFrames);
        std::vector<float> buffer;
        if (s.writer.joinable()) {
            std::unique_lock lock(s.mutex);
            s.changed.wait(lock, [&] { return s.pending.size() < kRunsBehind || s.failure; });
            // A failure already met is reported at once; the caller stops there.
            if (s.failure) std::rethrow_exception(s.failure);
            if (!s.spare.empty()) {
                buffer = std::move(s.spare.back());
                s.spare.pop_back();
            }
        } else {
            buffer = std::move(s.interleaved);
        }
        buffer.resize(n * static_cast<std::size_t>(s.channels));
        float* target = buffer.data();
        if (s.channels == 2) {
            // The common case, in a loop the compiler can vectorise.
            const float* left = planar[0].data() + done;
            const float* right = planar[1].data() + done;
            for (std::size_t frame = 0; frame < n; ++frame) {
                target[2 * frame] = left[frame];
                target[2 * frame + 1] = right[frame];
            }
        } else {
            for (std::size_t frame = 0; frame < n; ++frame)
                for (const auto& channel : planar) *target++ = channel[done + frame];
        }
        if (s.writer.joinable()) {
            {
                const std::lock_guard lock(s.mutex);
                s.pending.push_back(PendingRun{std::move(buffer), n});
            }
            s.changed.notify_all();
        } else {
            s.interleaved = std::move(buffer);
            s.put(s.interleaved.data(), n);
        }
        done += n;
        s.written += static_cast<std::int64_t>(n);
    }
    if (s.observer && count > 0) s.observer(planar);
}

void AudioFileWriter::writeInBackground() {
    State& s = *state_;
    if (!s.file || s.writer.joinable()) return;
    s.writer = std::thread([&s] { s.writeBehind(); });
}

void AudioFileWriter::observe(Observer observer) { state_->observer = std::move(observer); }

void AudioFileWriter::writeSilence(std::int64_t count) {
    constexpr std::int64_t kPiece = 16384;
    const std::vector<float> zeros(static_cast<std::size_t>(std::min(std::max<std::int64_t>(count, 0), kPiece)), 0.0f);
    while (count > 0) {
        const std::int64_t n = std::min(count, kPiece);
        std::vector<std::span<const float>> views(static_cast<std::size_t>(state_->channels),
                                                  std::span<const float>(zeros.data(), static_cast<std::size_t>(n)));
        write(views);
        count -= n;
    }
}

void AudioFileWriter::close() {
    State& s = *state_;
    if (!s.file) return;
    if (s.writer.joinable()) {
        try {
            s.drain();
        } catch (...) {
            s.stopWriter();
            throw;
        }
        s.stopWriter();
    }
    s.channel.lastErrno = 0;
    sf_write_sync(s.file);
    SNDFILE* file = s.file;
    s.file = nullptr;
    const int result = sf_close(file);
    if (s.channel.lastErrno != 0) throwSystemFailure("finish audio file", s.channel.path.string(), s.channel.lastErrno);
    if (result != 0) throw Failure("finish audio file " + s.channel.path.string() + ": " + sf_error_number(result));
    s.writePeakChunk();
}

std::int64_t AudioFileWriter::framesWritten() const { return state_->written; }
int AudioFileWriter::channels() const { return state_->channels; }

}  // namespace bc::media
