#pragma once
// The on-disk side of a download: the staging folder with one part file per
// unverified file (full size from the start, sparse), the resume record, the
// check of a finished file and its move to the final name.
//
// Durability: a segment is recorded only after its part file was flushed,
// and a verified file is flushed before it moves, so a power loss never
// leaves a record that claims bytes the disk does not hold.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ModelDelivery/Downloader/DownloadTypes.h"
#include "ModelDelivery/Downloader/ResumeRecord.h"
#include "ModelDelivery/Downloader/StagingIo.h"
#include "platform/crypto/Sha256.h"
#include "platform/fs/SafeFiles.h"

namespace bc {

class StagingFolder {
public:
    // `files` must be a usable table (isUsableTable).
    StagingFolder(std::vector<DownloadFile> files, std::filesystem::path folder, std::int64_t segmentBytes,
                  std::shared_ptr<StagingIo> io = StagingIo::posix());

    // Brings the folder and the record into the state a run starts from:
    // keeps a record of this release (else starts the folder afresh), gives
    // every unverified file a part file of its full size, takes verified
    // files whose final copy is gone or resized back. Throws DownloadFailure.
    void prepare();

    // Segments not yet recorded, by file in table order, then by index.
    std::vector<Segment> pendingSegments() const;
    // Files not verified yet, in table order.
    std::vector<std::size_t> unverifiedFiles() const;

    // Writes body bytes of `segment` at `offset` inside the file (the caller
    // keeps them inside the segment). Throws DownloadFailure (storage).
    void write(const Segment& segment, std::int64_t offset, std::string_view bytes);
    // Flushes the part file, then records the segment. Throws DownloadFailure.
    // It may run on another thread than the rest, one call at a time, while
    // write() and recordedBytes() go on; nothing else may run meanwhile.
    void markDone(const Segment& segment);

    // Hashes the recorded prefix of a file as far as it reaches now, so that
    // verify has only the rest to read. It may run on a thread of its own,
    // one call at a time, beside markDone, write and recordedBytes.
    void advanceDigest(std::size_t file);

    // Hashes the part file in 4 MiB pieces (what advanceDigest hashed is not
    // read again), calling `beforePiece` before each (it may throw to stop).
    // A match moves it into place and records it verified; a mismatch starts the file over, and the third mismatch in
    // this object's life throws `corrupted`. Throws DownloadFailure.
    void verify(std::size_t file, const std::function<void()>& beforePiece);

    std::int64_t recordedBytes() const;
    const ResumeRecord& record() const noexcept { return record_; }
    const std::vector<DownloadFile>& files() const noexcept { return files_; }
    const std::filesystem::path& folder() const noexcept { return folder_; }
    std::int64_t segmentBytes() const noexcept { return segmentBytes_; }
    Segment segment(std::size_t file, std::int64_t index) const;

    static constexpr std::size_t kHashPieceBytes = 4u << 20;

private:
    std::filesystem::path finalPath(const DownloadFile& file) const;
    std::filesystem::path partPath(const DownloadFile& file) const;
    void save();

    struct Digest {
        crypto::Sha256 sha;
        std::int64_t upTo = 0;  // bytes hashed from the start
    };

    std::vector<DownloadFile> files_;
    std::filesystem::path folder_;
    std::int64_t segmentBytes_;
    std::shared_ptr<StagingIo> io_;
    std::string release_;
    ResumeRecord record_;
    std::map<std::string, int> corruptions_;
    std::map<std::string, fs::UniqueFd> parts_;
    std::map<std::string, Digest> digests_;  // touched by markDone and verify only
    std::vector<char> hashBuffer_;
    mutable std::mutex recordMutex_;  // record_ between markDone and recordedBytes
};

}  // namespace bc
