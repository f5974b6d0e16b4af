/*
 * Keeps cleaned samples in one flat file and lets a JSON record beside it decide which chunks
 * count as finished. Opening locks the folder, then takes over a matching record or wipes the old
 * files and lays out zeros. The caller writes a chunk's samples and then calls markDone, which
 * syncs, hashes and records them in that order. Reads check finished chunks against their digests,
 * and dropDamaged turns failing ones back to pending. done_ and state_ mirror the record and are
 * rolled back together when saving it fails, while verified_ only spares repeated hashing.
 */
#include "Processing/Store/EnhancedStore.h"
#include "Processing/Store/StoreInUseFailure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Processing/Audio/AudioFailure.h"
#include "Processing/Store/SampleFile.h"
#include "Processing/Store/StoreDiskSpace.h"
#include "platform/errors/Failure.h"
#include "platform/fs/StandardFolders.h"

namespace bc {
namespace {

constexpr std::size_t kSampleBytes = sizeof(float);

[[noreturn]] void invalidOutput() { throw AudioFailure(AudioFailure::Kind::invalidOutput); }

// A full disk and an exhausted quota become the disk space failure; other codes keep the operation
// and path.
[[noreturn]] void fileError(const char* operation, const std::filesystem::path& path, int code) {
    if (code == ENOSPC || code == EDQUOT) throwStoreDiskSpace();
    throwSystemFailure(operation, path.string(), code);
}

// Digests are compared as text, so only lower-case hex is accepted; one malformed digest makes
// decode() reject the whole record.
bool isDigest(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A chunk number written as a JSON key: decimal digits only.
std::optional<std::int64_t> chunkKey(const std::string& key) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), value);
    // from_chars stops at the first character that does not fit, so "12a" is caught by the end
    // check. It also reads "-0" as 0, which is not below zero, hence the separate test for the
    // minus sign.
    if (key.empty() || error != std::errc() || end != key.data() + key.size() || value < 0 || key.front() == '-')
        return std::nullopt;
    return value;
}

std::optional<std::int64_t> integerField(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    // The parser keeps non-negative numbers as unsigned. Without this test 9223372036854775808
    // would turn negative when converted to a signed value.
    if (found->is_number_unsigned() &&
        found->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return found->get<std::int64_t>();
}

}  // namespace

std::string EnhancedStore::State::encoded() const {
    nlohmann::ordered_json json;
    json["version"] = version;
    json["frames"] = frames;
    json["channels"] = channels;
    json["chunks"] = chunks;
    json["window"] = window;
    json["stride"] = stride;
    json["model"] = model;
    json["done"] = done;
    if (!digests.empty()) {
        nlohmann::ordered_json sums = nlohmann::ordered_json::object();
        for (const auto& [chunk, digest] : digests) sums[std::to_string(chunk)] = digest;
        json["digests"] = std::move(sums);
    }
    // dump() throws when a string is not valid UTF-8, so the model tag has to be.
    return json.dump();
}

std::optional<EnhancedStore::State> EnhancedStore::State::decode(std::string_view text) {
    // With exceptions turned off, broken JSON comes back as a discarded value instead of being
    // thrown.
    const nlohmann::json json = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    State state;
    const std::pair<const char*, std::int64_t*> integers[] = {
        {"version", &state.version}, {"frames", &state.frames}, {"channels", &state.channels},
        {"chunks", &state.chunks},   {"window", &state.window}, {"stride", &state.stride},
    };
    for (const auto& [key, field] : integers) {
        const auto value = integerField(json, key);
        if (!value) return std::nullopt;
        *field = *value;
    }
    const auto model = json.find("model");
    const auto done = json.find("done");
    if (model == json.end() || !model->is_string() || done == json.end() || !done->is_array()) return std::nullopt;
    state.model = model->get<std::string>();
    // Only type and range of the integers are checked here. Negative, too large or repeated chunk
    // numbers pass; resumable() drops those outside the plan and the constructor's set removes
    // repeats.
    for (const auto& element : *done) {
        if (!element.is_number_integer()) return std::nullopt;
        if (element.is_number_unsigned() &&
            element.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        state.done.push_back(element.get<std::int64_t>());
    }
    if (const auto digests = json.find("digests"); digests != json.end()) {
        if (!digests->is_object()) return std::nullopt;
        for (const auto& [key, value] : digests->items()) {
            const auto chunk = chunkKey(key);
            if (!chunk || !value.is_string() || !isDigest(value.get<std::string>())) return std::nullopt;
            state.digests[*chunk] = value.get<std::string>();
        }
    }
    return state;
}

// Every read error counts as having no record, so the constructor starts such a store afresh
// instead of failing.
std::optional<EnhancedStore::State> EnhancedStore::readState(const std::filesystem::path& folder) {
    try {
        return State::decode(fs::readRegularFile(folder / kStateFile, kMaxStateBytes));
    } catch (...) {
        return std::nullopt;
    }
}

std::filesystem::path EnhancedStore::standardRoot() { return fs::cacheFolder() / "EnhancedAudio"; }

std::filesystem::path EnhancedStore::folder(std::string_view name) { return folder(name, standardRoot()); }

// `name` must be relative: joining an absolute path would replace the root.
std::filesystem::path EnhancedStore::folder(std::string_view name, const std::filesystem::path& root) {
    return root / std::filesystem::path(std::string(name));
}

EnhancedStore::EnhancedStore(std::filesystem::path folder, std::int64_t frames, int channels, const ChunkPlan& plan,
                             std::string modelTag, bool persistent)
    : folder_(std::move(folder)), frames_(frames), channels_(channels), persistent_(persistent), plan_(plan) {
    // Bounds the byte arithmetic: two channels of four bytes take at most 8 × max / 16, half the
    // signed range, so sizes and offsets cannot overflow.
    constexpr std::int64_t kMaxFrames = std::numeric_limits<std::int64_t>::max() / 16;
    if (frames < 0 || frames > kMaxFrames || channels < 1 || channels > 2 || plan.count < 0)
        throw AudioFailure(AudioFailure::Kind::invalidSettings);

    // The lock comes before anything else touches the folder, because the steps below delete and
    // resize files another process might be using.
    try {
        lock_ = FolderLock::acquire(folder_);
    } catch (const FolderBusy&) {
        throw StoreInUseFailure();
    }
    const auto bytes = static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(channels) * kSampleBytes;
    State fresh{kVersion, frames, channels, plan.count, plan.window, plan.stride, std::move(modelTag), {}, {}};

    removeLeftoverCopies();
    // Must be decided before the sample file is opened: opening creates a missing file and sizing
    // it would make a wrong length look right.
    const auto kept = resumable(fresh, bytes);
    if (!kept) discard();

    const std::filesystem::path samplesPath = folder_ / kSamplesFile;
    // Noted before O_CREAT can make the file. A failure to create a new one is reported as lack of
    // disk space, a failure to open an existing one with its own error code.
    const bool existed = fs::existsNoFollow(samplesPath);
    try {
        samples_ = fs::openRegularFile(samplesPath, O_RDWR | O_CREAT);
    } catch (const SystemFailure& failure) {
        if (!existed) throwStoreDiskSpace();
        fileError("open", samplesPath, failure.code());
    }
    // A sample file that survived a failed deletion must not lend its old
    // samples to the fresh layout: empty it before sizing it.
    if (!kept && ::ftruncate(samples_.get(), 0) != 0) fileError("resize", samplesPath, errno);
    // Leaves a resumed file as it is and extends an empty one with zeros: 48000 frames in 2
    // channels give 384000 bytes.
    if (::ftruncate(samples_.get(), static_cast<off_t>(bytes)) != 0) fileError("resize", samplesPath, errno);

    state_ = std::move(fresh);
    if (kept) {
        // Passing through the set sorts the numbers and removes repeats, which complete() needs
        // because it compares the set's size with the chunk count.
        done_.insert(kept->done.begin(), kept->done.end());
        state_.done.assign(done_.begin(), done_.end());
        state_.digests = kept->digests;
    }
    saveState();
}

EnhancedStore::~EnhancedStore() { close(); }

// Decides whether the folder can be continued and changes nothing on disk. Any difference in
// layout or model tag, a link in place of the sample file or a wrong length gives nullopt, and the
// constructor then discards the old files.
std::optional<EnhancedStore::State> EnhancedStore::resumable(const State& fresh, std::uint64_t bytes) const {
    const std::optional<State> old = readState(folder_);
    if (!old || old->version != kVersion || old->frames != fresh.frames || old->channels != fresh.channels ||
        old->chunks != fresh.chunks || old->window != fresh.window || old->stride != fresh.stride ||
        old->model != fresh.model)
        return std::nullopt;
    struct stat info {};
    const std::filesystem::path samplesPath = folder_ / kSamplesFile;
    if (::lstat(samplesPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != bytes)
        return std::nullopt;
    State kept = fresh;
    for (const std::int64_t chunk : old->done) {
        // Numbers outside the plan are left out, as they would distort the count of finished
        // chunks. Digests are copied only for chunks listed as done.
        if (chunk < 0 || chunk >= fresh.chunks) continue;
        kept.done.push_back(chunk);
        if (const auto digest = old->digests.find(chunk); digest != old->digests.end())
            kept.digests[chunk] = digest->second;
    }
    return kept;
}

void EnhancedStore::removeLeftoverCopies() noexcept {
    // A writer killed between writing a record's copy and renaming it leaves
    // ".state.json.<UUID>.tmp": nobody else writes records here while we
    // hold the folder. The voice-polish caches are written beside, without
    // the lock, in an instant: only copies older than a minute are theirs
    // for good.
    const std::string stateCopy = "." + std::string(kStateFile) + ".";
    const auto now = std::filesystem::file_time_type::clock::now();
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".tmp")) continue;
        bool stale = name.starts_with(stateCopy);
        if (!stale && name.starts_with(".polish-")) {
            std::error_code timeError;
            const auto written = std::filesystem::last_write_time(it->path(), timeError);
            // A copy whose time cannot be read is kept.
            stale = !timeError && now - written > std::chrono::minutes(1);
        }
        if (!stale) continue;
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
}

void EnhancedStore::discard() {
    // The old record goes first and for certain: a record left over a new,
    // zero-filled sample file would pass silence off as cleaned audio.
    const std::filesystem::path statePath = folder_ / kStateFile;
    // A missing record is fine, but any other error stops the opening. Failing to delete the
    // samples is tolerated, because the constructor empties a surviving file.
    if (::unlink(statePath.c_str()) != 0 && errno != ENOENT) throwSystemFailure("remove", statePath.string(), errno);
    ::unlink((folder_ / kSamplesFile).c_str());
    // Voice-polish caches beside the store describe the samples being dropped.
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("polish-") && name.ends_with(".json")) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
    // Makes the deletions durable before new samples are laid out, so that a power loss does not
    // bring the old record back beside zeros.
    fs::syncDirectory(folder_);
}

// Changes samples only, not the record. A finished chunk that is overwritten keeps its old digest,
// so if its samples changed, read() refuses it until markDone() records it again.
void EnhancedStore::write(int channel, std::int64_t frame, std::span<const float> samples) {
    if (samples.empty()) return;
    const auto count = static_cast<std::int64_t>(samples.size());
    // The room left is compared by subtraction so that no sum can overflow: with 100 frames, 10
    // samples from frame 90 fit and 11 do not.
    if (closed_ || channel < 0 || channel >= channels_ || frame < 0 || frame > frames_ || count > frames_ - frame)
        invalidOutput();
    // What was found intact may be overwritten: check it again when read.
    const std::int64_t last = samplefile::chunkOfFrame(plan_, frame + count - 1);
    for (std::int64_t chunk = samplefile::chunkOfFrame(plan_, frame); chunk <= last; ++chunk) verified_.erase(chunk);
    // Channels lie one after the other: with 1000 frames, frame 10 of channel 1 starts at (1000 +
    // 10) × 4 = byte 4040.
    const auto offset = static_cast<off_t>((static_cast<std::int64_t>(channel) * frames_ + frame) * 4);
    samplefile::writeAt(samples_.get(), samples, offset, folder_ / kSamplesFile);
}

// Checks each finished chunk the range touches, and checks it whole, even for a single sample.
// Pending chunks are returned unchecked and may still be zeros.
std::vector<float> EnhancedStore::read(int channel, std::int64_t frame, std::int64_t count) const {
    if (closed_ || channel < 0 || channel >= channels_ || frame < 0 || count < 0 || frame > frames_ ||
        count > frames_ - frame)
        invalidOutput();
    // An empty range has no last frame; at frame 0 the lookup would ask for frame -1.
    if (count > 0) {
        const std::int64_t last = samplefile::chunkOfFrame(plan_, frame + count - 1);
        for (std::int64_t chunk = samplefile::chunkOfFrame(plan_, frame); chunk <= last; ++chunk)
            if (isDone(chunk) && !intact(chunk)) invalidOutput();
    }
    std::vector<float> samples(static_cast<std::size_t>(count));
    const auto offset = static_cast<off_t>((static_cast<std::int64_t>(channel) * frames_ + frame) * 4);
    if (!samplefile::readAt(samples_.get(), samples, offset, folder_ / kSamplesFile)) invalidOutput();
    return samples;
}

// Success is remembered in verified_ until write() touches the chunk. Failure is not remembered,
// so a bad chunk is read again on every call.
bool EnhancedStore::intact(std::int64_t chunk) const {
    if (closed_ || !isDone(chunk)) return false;
    if (verified_.count(chunk) != 0) return true;
    // A chunk of an earlier version's record has no digest: only its samples' finiteness is checked.
    const auto recorded = state_.digests.find(chunk);
    const bool hashed = recorded != state_.digests.end();
    const auto digest =
        samplefile::chunkDigest(samples_.get(), plan_, chunk, frames_, channels_, folder_ / kSamplesFile, hashed);
    if (!digest || (hashed && recorded->second != *digest)) return false;
    verified_.insert(chunk);
    return true;
}

// Works in two phases: it first collects the failing chunks, then changes the record once for all
// of them. `cancelled` stops the work by throwing, and since it runs only in the first phase, the
// record is then still unchanged.
std::size_t EnhancedStore::dropDamaged(const std::vector<std::int64_t>& chunks, const std::function<void()>& cancelled) {
    if (closed_) invalidOutput();
    std::vector<std::int64_t> damaged;
    for (const std::int64_t chunk : chunks) {
        if (cancelled) cancelled();
        if (!isDone(chunk)) continue;
        // A chunk recorded without a digest (an earlier version's record)
        // cannot tell zeros written over it from silence: it is cleaned
        // again once, and then recorded with its digest.
        bool good = state_.digests.count(chunk) != 0;
        try {
            good = good && intact(chunk);
        } catch (const AudioFailure&) {
            // A sample file that ends early: the chunk is not there at all.
            good = false;
        }
        if (!good) damaged.push_back(chunk);
    }
    if (damaged.empty()) return 0;
    // Copies to go back to if saving fails, so that memory keeps agreeing with the record on disk.
    const State previous = state_;
    const std::set<std::int64_t> previousDone = done_;
    for (const std::int64_t chunk : damaged) {
        // verified_ may still hold the number, without effect: intact() asks isDone() first, and
        // write() erases it when new samples arrive.
        done_.erase(chunk);
        state_.digests.erase(chunk);
    }
    state_.done.assign(done_.begin(), done_.end());
    try {
        saveState();
    } catch (...) {
        state_ = previous;
        done_ = previousDone;
        throw;
    }
    return damaged.size();
}

// Call it after all channels of the chunk are written, since the digest covers the chunk in every
// channel. Sync, digest and record must stay in this order.
void EnhancedStore::markDone(std::int64_t chunk) {
    if (closed_ || chunk < 0 || chunk >= state_.chunks) invalidOutput();
    // What the record calls done must already be on disk.
    while (::fdatasync(samples_.get()) != 0) {
        if (errno == EINTR) continue;
        fileError("sync", folder_ / kSamplesFile, errno);
    }
    // The digest is taken from the file just synced (the page cache), so it
    // describes exactly what the record will call done.
    const auto digest = samplefile::chunkDigest(samples_.get(), plan_, chunk, frames_, channels_, folder_ / kSamplesFile);
    if (!digest) invalidOutput();
    // Remembers whether the chunk was new. If it was already done and saving fails, it stays done
    // with its former digest.
    const bool inserted = done_.insert(chunk).second;
    const State previous = state_;
    state_.done.assign(done_.begin(), done_.end());
    state_.digests[chunk] = *digest;
    try {
        saveState();
    } catch (...) {
        if (inserted) done_.erase(chunk);
        state_ = previous;
        throw;
    }
    // Only reached once the record is saved; the digest was just computed from the file, so the
    // next read need not hash it again.
    verified_.insert(chunk);
}

// Replaces the record as a whole, so a crash leaves the old or the new one, and reports a full
// disk as the disk space failure.
void EnhancedStore::saveState() {
    mappingDiskFull([&] { fs::writeAtomically(folder_ / kStateFile, state_.encoded()); });
}

// Setting closed_ first makes further calls do nothing. Afterwards write(), read(), markDone() and
// dropDamaged() throw invalidOutput, and intact() answers false.
void EnhancedStore::close() noexcept {
    if (closed_) return;
    closed_ = true;
    samples_.reset();
    if (!persistent_) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    // Released last, so that no other process can take the folder while a temporary store is still
    // being deleted.
    lock_.release();
}

}  // namespace bc
