/*
 * Decides whether a recording on disk is still the file that was prepared. A stamp holds stat
 * fields and, when taken, a content digest; compareSource() checks the cheap fields first and
 * reads content only when nothing but the change time differs. PreparedMedia::checkSource() turns
 * the verdict into the failures the user sees and remembers a settled doubt under a mutex, so
 * later calls cost one stat until the file is touched again. Digests compare only if both were
 * made with the same block layout.
 */
#include "Processing/Media/MediaTypes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <algorithm>
#include <cctype>

#include "Processing/Media/MediaFailure.h"
#include "Processing/Media/MediaStrings.h"
#include "platform/crypto/Sha256.h"
#include "platform/errors/Failure.h"
#include "platform/fs/SafeFiles.h"

namespace bc {

namespace {

// Leaves contentDigest empty, which compareSource() takes to mean that no digest was made;
// withContent() fills it in afterwards.
SourceStamp stampOf(const struct stat& info) {
    SourceStamp stamp;
    stamp.size = static_cast<std::int64_t>(info.st_size);
    // The kernel keeps the nanoseconds in [0, 10^9) before 1970 too.
    stamp.modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec);
    stamp.modifiedNanos = static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    stamp.inode = static_cast<std::uint64_t>(info.st_ino);
    stamp.device = static_cast<std::uint64_t>(info.st_dev);
    stamp.changedSeconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
    stamp.changedNanos = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
    return stamp;
}

// The limit is inclusive: a file of exactly 67,108,864 bytes is read whole, and one byte more
// switches to 64 samples, 4 MiB in total. Changing any of these three values changes the digests
// of some files, so an earlier stamp would then compare as changed.
constexpr std::int64_t kWholeContentBytes = std::int64_t{64} << 20;
constexpr std::int64_t kSampleBlockBytes = std::int64_t{64} << 10;
constexpr std::int64_t kSampleBlocks = 64;

// Reads [offset, offset + count) into the digest; a file that ends early
// ends the digest there (a shorter file digests otherwise anyway).
void digestRange(int fd, std::int64_t offset, std::int64_t count, crypto::Sha256& digest, std::vector<char>& buffer) {
    // pread() may return less than asked, so offset and count move by what arrived. It also leaves
    // the descriptor's own position alone.
    while (count > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(count, static_cast<std::int64_t>(buffer.size())));
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        // A signal interrupted the call before any byte arrived; the same range is asked for
        // again.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwSystemFailure("read", "", errno);
        if (got == 0) return;
        digest.update(buffer.data(), static_cast<std::size_t>(got));
        offset += got;
        count -= got;
    }
}

}  // namespace

std::string sourceContentDigest(int fd, std::int64_t size) {
    crypto::Sha256 digest;
    std::vector<char> buffer(static_cast<std::size_t>(kSampleBlockBytes));
    const std::string header = std::to_string(size) + "\n";
    // The decimal size and a newline go in before the content, for small files too, so the result
    // differs from a plain SHA-256 of the file.
    digest.update(header.data(), header.size());
    if (size <= kWholeContentBytes) {
        digestRange(fd, 0, size, digest, buffer);
    } else {
        // Blocks from the very start to the very end: headers, index and
        // tags at either end, and the content between.
        const std::int64_t span = size - kSampleBlockBytes;
        // For 128 MiB the span is 134,152,192: block 1 starts at 2,129,399 and block 63 at
        // 134,152,192, ending exactly at the file's last byte. Blocks cannot overlap, as the file
        // is over 16 times the sampled amount.
        for (std::int64_t i = 0; i < kSampleBlocks; ++i) {
            // Multiplying before dividing makes the last block land exactly on the span; the
            // 128-bit product keeps that from overflowing for huge sizes.
            const auto at = static_cast<std::int64_t>(static_cast<unsigned __int128>(span) * static_cast<unsigned>(i) /
                                                      static_cast<unsigned>(kSampleBlocks - 1));
            digestRange(fd, at, kSampleBlockBytes, digest, buffer);
        }
    }
    const crypto::Sha256Digest sum = digest.finish();
    return crypto::toHex(sum);
}

std::optional<SourceStamp> SourceStamp::of(const std::filesystem::path& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return stampOf(info);
}

// O_NONBLOCK keeps open() from waiting for a writer when the path is a FIFO, and O_NOCTTY keeps a
// terminal from becoming the controlling one. Stat and digest go through one descriptor, so both
// describe the same file even if the path is replaced meanwhile.
std::optional<SourceStamp> SourceStamp::withContent(const std::filesystem::path& path) {
    // What cannot be read stays stamped as it can be examined, without a
    // digest: its reading fails on its own.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return of(path);
    const fs::UniqueFd file(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0) return of(path);
    SourceStamp stamp = stampOf(info);
    // Folders, pipes and devices keep an empty digest, since st_size does not tell how much
    // content they hold.
    if (!S_ISREG(info.st_mode)) return stamp;
    try {
        stamp.contentDigest = sourceContentDigest(fd, stamp.size);
    } catch (const SystemFailure&) {
        stamp.contentDigest.clear();
    }
    return stamp;
}

bool SourceStamp::sameFile(const SourceStamp& other) const {
    return size == other.size && modifiedSeconds == other.modifiedSeconds && modifiedNanos == other.modifiedNanos &&
           inode == other.inode && device == other.device;
}

SourceComparison compareSource(const SourceStamp& then, const std::filesystem::path& path) {
    const auto now = SourceStamp::of(path);
    if (!now) return SourceComparison::unreadable;
    if (!now->sameFile(then)) return SourceComparison::changed;
    // After a chmod, for example, sameFile() holds but this test fails, and the digest below has
    // to decide.
    if (now->sameChangeTime(then)) return SourceComparison::same;
    if (then.contentDigest.empty()) return SourceComparison::changed;
    const auto read = SourceStamp::withContent(path);
    if (!read) return SourceComparison::unreadable;
    // The file may have been replaced or rewritten since the first stat, so the fresh fields are
    // checked again before the digests.
    if (!read->sameFile(then)) return SourceComparison::changed;
    return read->contentDigest == then.contentDigest ? SourceComparison::same : SourceComparison::changed;
}

// The document type found in the file outranks its name. Otherwise "talk.MP4" gives "mp4", while
// ".m4v" or no extension gives "mov".
std::string MediaDescription::videoExtension() const {
    if (matroskaDocType) return *matroskaDocType == "webm" ? "webm" : "mkv";
    std::string extension = url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    // tolower() is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == "mp4" ? "mp4" : "mov";
}

PreparedMedia::PreparedMedia(MediaDescription info, std::int32_t trackID, std::vector<float> waveform,
                             fs::TemporaryFolder folder, std::int64_t frames, std::string cacheKey,
                             std::optional<SourceStamp> sourceStamp)
    : info_(std::move(info)),
      trackID_(trackID),
      waveform_(std::move(waveform)),
      folder_(std::move(folder)),
      frames_(frames),
      cacheKey_(std::move(cacheKey)),
      sourceStamp_(std::move(sourceStamp)) {}

// Without a stamp there is nothing to compare, so the check throws every time, and the stat only
// picks which failure.
void PreparedMedia::checkSource() const {
    if (!sourceStamp_) {
        if (!SourceStamp::of(info_.url)) throw MediaFailure::sourceAccess();
        throw MediaFailure::unsupported(std::string(strings::kMediaSourceChanged));
    }
    {
        // A doubt already settled for this very change time is not read again.
        const std::lock_guard guard(settledLock_);
        // The lock is released before compareSource(), which may read up to 64 MiB. Two threads
        // may therefore both digest the file, each storing its own result.
        if (settled_) {
            const auto now = SourceStamp::of(info_.url);
            if (!now) throw MediaFailure::sourceAccess();
            if (now->sameFile(*settled_) && now->sameChangeTime(*settled_)) return;
        }
    }
    switch (compareSource(*sourceStamp_, info_.url)) {
    case SourceComparison::same: break;
    case SourceComparison::unreadable: throw MediaFailure::sourceAccess();
    case SourceComparison::changed: throw MediaFailure::unsupported(std::string(strings::kMediaSourceChanged));
    }
    // Nothing is stored while the change time still equals the prepared one, because
    // compareSource() then answers from a single stat anyway.
    if (const auto now = SourceStamp::of(info_.url); now && !now->sameChangeTime(*sourceStamp_)) {
        const std::lock_guard guard(settledLock_);
        settled_ = now;
    }
}

}  // namespace bc
