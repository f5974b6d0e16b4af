#pragma once
// Fixtures of the store tests: scratch roots, generated float CAF sources,
// fake engines with counters, and a storage probe with a fake clock.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Processing/Enhancement/ChannelEngine.h"
#include "Processing/Enhancement/EnhancementService.h"
#include "Processing/Store/EnhancedCache.h"
#include "platform/fs/TemporaryFolder.h"
#include "platform/media/AudioFile.h"

namespace bc::storetest {

// Writes a float CAF of `frames` frames where channel c, frame f holds
// value(c, f); written in pieces so long files stay cheap.
inline void writeSource(const std::filesystem::path& path, std::int64_t frames, int channels,
                        const std::function<float(int, std::int64_t)>& value, double rate = 48000.0) {
    media::AudioFileWriter writer(path, media::AudioFileType::caf, channels, rate);
    constexpr std::int64_t kPiece = 1 << 18;
    for (std::int64_t start = 0; start < frames; start += kPiece) {
        const std::int64_t count = std::min(kPiece, frames - start);
        std::vector<std::vector<float>> planar(static_cast<std::size_t>(channels),
                                               std::vector<float>(static_cast<std::size_t>(count)));
        for (int c = 0; c < channels; ++c)
            for (std::int64_t j = 0; j < count; ++j) planar[static_cast<std::size_t>(c)][static_cast<std::size_t>(j)] = value(c, start + j);
        writer.write(planar);
    }
    writer.close();
}

// The frame number itself (exact in float below 2^24): tells a fake engine
// which window it was handed.
inline float framePosition(int, std::int64_t frame) { return static_cast<float>(frame); }

struct EngineLog {
    std::mutex lock;
    int loads = 0;
    int calls = 0;
    std::map<std::int64_t, int> windows;  // first input sample -> times cleaned
};

using EngineBehaviour = std::function<std::vector<float>(std::span<const float>)>;

// Doubles every sample (exact in float).
inline std::vector<float> doubled(std::span<const float> in) {
    std::vector<float> out(in.begin(), in.end());
    for (float& value : out) value *= 2.0f;
    return out;
}

class FakeEngine : public ChannelEngine {
public:
    FakeEngine(std::shared_ptr<EngineLog> log, EngineBehaviour behaviour, std::function<void()> during)
        : log_(std::move(log)), behaviour_(std::move(behaviour)), during_(std::move(during)) {}
    std::vector<float> process(std::span<const float> samples, const CancellationCheck& cancelled) override {
        {
            std::lock_guard guard(log_->lock);
            ++log_->calls;
            if (!samples.empty()) ++log_->windows[static_cast<std::int64_t>(samples.front())];
        }
        if (during_) during_();
        cancelled();
        return behaviour_(samples);
    }

private:
    std::shared_ptr<EngineLog> log_;
    EngineBehaviour behaviour_;
    std::function<void()> during_;
};

inline ChannelEngineLoader fakeLoader(std::shared_ptr<EngineLog> log, EngineBehaviour behaviour = doubled,
                                      std::function<void()> during = {}) {
    return [=](const std::filesystem::path&, const CancellationCheck&) -> std::unique_ptr<ChannelEngine> {
        {
            std::lock_guard guard(log->lock);
            ++log->loads;
        }
        return std::make_unique<FakeEngine>(log, behaviour, during);
    };
}

// A probe whose answers the test sets: free space (none = unknown), sizes as
// the apparent sizes of the sample files (records count nothing), and a clock.
struct FakeDisk {
    std::optional<std::uint64_t> available;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();

    StorageProbe probe() {
        return StorageProbe{
            [this](const std::filesystem::path&) { return available; },
            [](const std::filesystem::path& path) -> std::uint64_t {
                if (path.filename() != "enhanced.f32") return 0;
                std::error_code error;
                const auto size = std::filesystem::file_size(path, error);
                return error ? 0 : size;
            },
            [this] { return now; },
        };
    }
};

inline void setModificationTime(const std::filesystem::path& path, std::chrono::system_clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const timespec times[2] = {
        {seconds.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())},
        {seconds.count(), static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())},
    };
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace bc::storetest
