#pragma once
// The resumable on-disk result of cleaning one prepared recording with one
// model: "enhanced.f32" (raw little-endian float32, channel after channel,
// always exactly frames × channels × 4 bytes) and "state.json", which names
// the chunk plan, the model tag and the finished chunks.
//
// A chunk is recorded as done only after its samples are on disk (the sample
// file is synced before the record is replaced), so whatever the record says
// survives a crash or power loss. The record keeps a digest of each finished
// chunk's samples: a chunk whose samples no longer match it (a disk error, a
// sync tool restoring an older sample file) or hold a NaN is found when read
// and can be made pending again. The folder is locked (flock) for as long as
// the store is open. Not synchronised: one owner calls it at a time.

#include <cstdint>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Processing/Audio/ChunkPlan.h"
#include "platform/fs/FolderLock.h"
#include "platform/fs/SafeFiles.h"

namespace bc {

class EnhancedStore {
public:
    // The record of "state.json"; the keys are the field names.
    struct State {
        std::int64_t version = 1;
        std::int64_t frames = 0;
        std::int64_t channels = 0;
        std::int64_t chunks = 0;
        std::int64_t window = 0;
        std::int64_t stride = 0;
        std::string model;
        std::vector<std::int64_t> done;
        // SHA-256 (hex) of the samples of finished chunks, by chunk. Records
        // of earlier versions have none: their chunks read as before, and
        // the next cleaning of the recording cleans them again once.
        std::map<std::int64_t, std::string> digests;

        bool operator==(const State&) const = default;

        // Compact JSON, keys in field order ("digests", an object of chunk
        // numbers, only when there are any).
        std::string encoded() const;
        // None unless every key is present with its JSON type (other keys
        // are ignored; "digests" may be missing, but not malformed); never
        // throws.
        static std::optional<State> decode(std::string_view json);
    };

    static constexpr std::int64_t kVersion = 1;
    static constexpr std::string_view kStateFile = "state.json";
    static constexpr std::string_view kSamplesFile = "enhanced.f32";
    // Largest "state.json" any reader accepts.
    static constexpr std::size_t kMaxStateBytes = 16u << 20;

    // <user caches>/"EnhancedAudio": the parent of every persistent store.
    static std::filesystem::path standardRoot();
    // The folder of the persistent store `name` (store key) under a root.
    static std::filesystem::path folder(std::string_view name);
    static std::filesystem::path folder(std::string_view name, const std::filesystem::path& root);

    // Reads a folder's "state.json" (a regular file, not a link: the rule of
    // every reader of stores); nullopt when it is missing or undecodable.
    static std::optional<State> readState(const std::filesystem::path& folder);

    // Opens the store in `folder`: resumes a record of the same layout and
    // model tag whose sample file has the exact size, else wipes both files
    // (and the voice-polish caches that described the old samples) and lays
    // out a fresh store. Record copies a killed writer left are removed. Failures: invalidSettings for a bad layout,
    // StoreInUseFailure when another process has the folder, MediaFailure
    // diskSpace when the sample file cannot be made or the disk is full,
    // SystemFailure for other file errors.
    EnhancedStore(std::filesystem::path folder, std::int64_t frames, int channels, const ChunkPlan& plan,
                  std::string modelTag, bool persistent);
    ~EnhancedStore();
    EnhancedStore(const EnhancedStore&) = delete;
    EnhancedStore& operator=(const EnhancedStore&) = delete;

    // Stores one channel's samples from `frame` on; an empty span does
    // nothing; a span outside the layout is invalidOutput (nothing written).
    void write(int channel, std::int64_t frame, std::span<const float> samples);
    // Reads `count` samples of a channel from `frame`: invalidOutput outside
    // the layout, when the file gives fewer bytes, or when a finished chunk
    // read is not intact().
    std::vector<float> read(int channel, std::int64_t frame, std::int64_t count) const;
    // Makes the samples durable, then records the chunk with their digest;
    // on failure (a NaN or infinity among them: invalidOutput) the chunk
    // stays pending.
    void markDone(std::int64_t chunk);
    // A finished chunk whose samples are finite and match their digest (when
    // the record has one); checked once per chunk while the store is open.
    bool intact(std::int64_t chunk) const;
    // Makes the finished chunks of `chunks` that are not intact, or that
    // have no digest yet, pending again, so the caller cleans them once
    // more (and records their digests). Returns how many.
    std::size_t dropDamaged(const std::vector<std::int64_t>& chunks,
                            const std::function<void()>& cancelled = [] {});
    // Closes the sample file and the lock; a temporary store removes its
    // folder. Never throws; idempotent.
    void close() noexcept;

    const std::filesystem::path& folder() const { return folder_; }
    std::int64_t frames() const { return frames_; }
    int channels() const { return channels_; }
    bool persistent() const { return persistent_; }
    const std::set<std::int64_t>& done() const { return done_; }
    bool isDone(std::int64_t chunk) const { return done_.count(chunk) != 0; }
    // Every chunk of the plan is done.
    bool complete() const { return static_cast<std::int64_t>(done_.size()) == state_.chunks; }
    const State& state() const { return state_; }
    // The open sample file (for readers that want the descriptor itself).
    int sampleDescriptor() const { return samples_.get(); }

private:
    std::optional<State> resumable(const State& fresh, std::uint64_t bytes) const;
    void discard();
    void removeLeftoverCopies() noexcept;
    void saveState();

    std::filesystem::path folder_;
    std::int64_t frames_ = 0;
    int channels_ = 0;
    bool persistent_ = true;
    ChunkPlan plan_;
    std::set<std::int64_t> done_;
    // Finished chunks found intact (or written) since the store opened.
    mutable std::set<std::int64_t> verified_;
    State state_;
    FolderLock lock_;
    fs::UniqueFd samples_;
    bool closed_ = false;
};

}  // namespace bc
