/*
 * Keeps a release's files in one folder while they are fetched: data goes into part files,
 * progress into the resume record, and checked files move to their final names. prepare must come
 * first, since it loads the record and opens the part files. pendingSegments then says what to
 * fetch, write and markDone store it, and verify finishes a file, helped by what advanceDigest has
 * already hashed. prepare, verify and pendingSegments use the record without recordMutex_, so they
 * must not overlap with markDone.
 */
#include "ModelDelivery/Downloader/StagingFolder.h"

#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <vector>

#include "ModelDelivery/Downloader/DownloadStrings.h"
#include "ModelDelivery/Downloader/ReleaseTable.h"
#include "platform/crypto/Sha256.h"
#include "platform/errors/Failure.h"

namespace bc {

namespace {

// Runs `step`, turning an operating-system failure into `storage`.
template <class F>
auto storageOnFailure(F&& step) {
    // Handlers are tried in order, so a system failure keeps its error code before the general
    // Failure handler reduces the rest to a description. A DownloadFailure passes through
    // unchanged.
    try {
        return step();
    } catch (const SystemFailure& failure) {
        throw DownloadFailure::storageErrno(failure.code());
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const DownloadFailure&) {
        throw;
    } catch (const Failure& failure) {
        throw DownloadFailure::storage(failure.description());
    }
}

}  // namespace

// A segment size of 0 or less becomes 1, since advanceDigest divides by it. release_ is computed
// from files_, because the parameter has been moved from; files_ must therefore be declared before
// release_.
StagingFolder::StagingFolder(std::vector<DownloadFile> files, std::filesystem::path folder,
                             std::int64_t segmentBytes, std::shared_ptr<StagingIo> io)
    : files_(std::move(files)),
      folder_(std::move(folder)),
      segmentBytes_(segmentBytes > 0 ? segmentBytes : 1),
      io_(std::move(io)),
      release_(releaseId(files_)) {
    record_.release = release_;
}

std::filesystem::path StagingFolder::finalPath(const DownloadFile& file) const { return folder_ / file.path; }

std::filesystem::path StagingFolder::partPath(const DownloadFile& file) const {
    return folder_ / (file.path + ".part");
}

// last is inclusive: with 10 bytes in segments of 4, index 2 runs from 8 to 9. An index outside
// the file has length 0, so last ends up one below first.
Segment StagingFolder::segment(std::size_t file, std::int64_t index) const {
    const std::int64_t first = index * segmentBytes_;
    return Segment{file, index, first, first + segmentLength(files_[file].bytes, segmentBytes_, index) - 1};
}

void StagingFolder::save() {
    storageOnFailure([&] { io_->writeRecord(folder_ / kResumeRecordName, record_.encoded()); });
}

// Brings record, folder and open part files into agreement, so that a recorded segment can be
// relied on to be within its part file. verify calls it again after a mismatch, which reopens the
// part files of the other unverified files too.
void StagingFolder::prepare() {
    parts_.clear();
    digests_.clear();
    auto stored = ResumeRecord::read(folder_ / kResumeRecordName);
    if (stored && stored->release == release_) {
        record_ = std::move(*stored);
    } else {
        // Part files of another release must go, or the loop below would open them as if they
        // belonged to this one.
        io_->removeAll(folder_);
        record_ = ResumeRecord{release_, {}, {}};
    }
    storageOnFailure([&] { io_->createFolders(folder_); });
    for (const DownloadFile& file : files_) {
        storageOnFailure([&] { io_->createFolders(finalPath(file).parent_path()); });
        if (record_.isVerified(file.path)) {
            // A verified file that is missing or has another size loses its mark and its segment
            // list, so it is fetched again from the start.
            if (io_->fileSize(finalPath(file)) == file.bytes) continue;
            std::erase(record_.verified, file.path);
            record_.done[file.path].clear();
        }
        const std::filesystem::path part = partPath(file);
        fs::UniqueFd fd = storageOnFailure([&] { return io_->openPart(part); });
        if (fd) {
            // Segments recorded beyond a part file that has since shrunk are
            // not on disk any more; keep only what the file still holds.
            const std::int64_t length = io_->fileSize(part);
            // With 10 bytes in segments of 4 and a part file of 8, segment 1 ends at 7 and stays,
            // while segment 2 ends at 9 and is dropped. A negative length drops every segment of
            // the file.
            auto& done = record_.done[file.path];
            std::erase_if(done, [&](std::int64_t index) {
                return segmentLength(file.bytes, segmentBytes_, index) > 0 &&
                       (length < 0 || segment(static_cast<std::size_t>(&file - files_.data()), index).last >= length);
            });
        } else {
            try {
                fd = io_->createPart(part);
            } catch (const SystemFailure&) {
                throw DownloadFailure::storage(fmt::format(download_strings::kCannotCreate, part.filename().string()));
            }
            // A newly created part file holds nothing, so whatever was recorded for it is void.
            record_.done[file.path].clear();
        }
        // This has to follow the check above: at full length the file no longer shows how much of
        // it had been there.
        storageOnFailure([&] { io_->setLength(fd.get(), file.bytes); });
        parts_[file.path] = std::move(fd);
    }
    // Entries of paths the table does not hold are dropped with the rest of
    // the record's noise.
    for (auto it = record_.done.begin(); it != record_.done.end();) {
        const bool known = std::any_of(files_.begin(), files_.end(), [&](const DownloadFile& f) {
            return f.path == it->first && !record_.isVerified(f.path);
        });
        // erase returns the next entry, so the loop advances only when it keeps one. Verified
        // paths lose their segment lists here as well.
        it = known ? std::next(it) : record_.done.erase(it);
    }
    save();
}

std::vector<Segment> StagingFolder::pendingSegments() const {
    std::vector<Segment> pending;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        const DownloadFile& file = files_[i];
        if (record_.isVerified(file.path)) continue;
        const auto found = record_.done.find(file.path);
        std::set<std::int64_t> done;
        if (found != record_.done.end()) done.insert(found->second.begin(), found->second.end());
        // An empty file has 0 segments and adds nothing here, yet unverifiedFiles still lists it,
        // so it is finished by verify alone.
        const std::int64_t count = segmentCount(file.bytes, segmentBytes_);
        for (std::int64_t index = 0; index < count; ++index) {
            if (!done.count(index)) pending.push_back(segment(i, index));
        }
    }
    return pending;
}

std::vector<std::size_t> StagingFolder::unverifiedFiles() const {
    std::vector<std::size_t> files;
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!record_.isVerified(files_[i].path)) files.push_back(i);
    }
    return files;
}

// The segment only selects the file; offset goes to writeAt as it is and is not taken relative to
// segment.first.
void StagingFolder::write(const Segment& segment, std::int64_t offset, std::string_view bytes) {
    const auto found = parts_.find(files_[segment.file].path);
    if (found == parts_.end()) throw DownloadFailure::storageErrno(EBADF);
    storageOnFailure([&] { io_->writeAt(found->second.get(), offset, bytes); });
}

void StagingFolder::markDone(const Segment& segment) {
    const DownloadFile& file = files_[segment.file];
    const auto found = parts_.find(file.path);
    // The data is flushed before the index is recorded. The other way round, a crash could leave a
    // record naming bytes that did not reach the disk.
    if (found != parts_.end()) storageOnFailure([&] { io_->syncData(found->second.get()); });
    std::string encoded;
    {
        std::lock_guard lock(recordMutex_);
        auto& done = record_.done[file.path];
        if (std::find(done.begin(), done.end(), segment.index) == done.end()) done.push_back(segment.index);
        encoded = record_.encoded();
    }
    storageOnFailure([&] { io_->writeRecord(folder_ / kResumeRecordName, encoded); });
}

// Hashes the file's recorded prefix as it grows, so that verification has
// only the rest to read. Read back from the flushed part file, it is the
// bytes the final file will hold; any trouble just leaves the work to verify.
void StagingFolder::advanceDigest(std::size_t index) {
    const DownloadFile& file = files_[index];
    const auto part = parts_.find(file.path);
    if (part == parts_.end()) return;
    Digest& digest = digests_[file.path];
    // The buffer is a member reused between calls, so two calls must not run at once.
    std::vector<char>& buffer = hashBuffer_;
    buffer.resize(kHashPieceBytes);
    // Only an unbroken run of recorded segments can be hashed, as SHA-256 takes its input in
    // order. With segments 0 and 2 of three recorded, this stops after 0; once 1 is recorded, a
    // later call goes through 1 and 2.
    while (digest.upTo < file.bytes) {
        const std::int64_t segmentIndex = digest.upTo / segmentBytes_;
        {
            // The lock covers just the lookup, so markDone is not held up while a segment is read
            // and hashed.
            std::lock_guard lock(recordMutex_);
            const auto done = record_.done.find(file.path);
            if (done == record_.done.end() ||
                std::find(done->second.begin(), done->second.end(), segmentIndex) == done->second.end())
                return;
        }
        const std::int64_t end = std::min(file.bytes, (segmentIndex + 1) * segmentBytes_);
        while (digest.upTo < end) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(end - digest.upTo, kHashPieceBytes));
            std::size_t got = 0;
            try {
                got = io_->readAt(part->second.get(), digest.upTo, buffer.data(), want);
            } catch (const std::exception&) {
            }
            if (got == 0) {
                // A failed read and an unexpected end both drop the partial hash, and verify then
                // starts at byte 0. The erase leaves digest dangling, so the function has to
                // return at once.
                digests_.erase(file.path);
                return;
            }
            digest.sha.update(buffer.data(), got);
            digest.upTo += static_cast<std::int64_t>(got);
        }
    }
}

// Hashes the part file to its end and compares digest and size with the table. A match moves the
// file to its final path; a mismatch discards the part file and prepares a new one, so the caller
// has to ask pendingSegments again.
void StagingFolder::verify(std::size_t index, const std::function<void()>& beforePiece) {
    const DownloadFile& file = files_[index];
    const std::filesystem::path part = partPath(file);
    auto found = parts_.find(file.path);
    if (found == parts_.end()) {
        fs::UniqueFd fd = storageOnFailure([&] { return io_->openPart(part); });
        if (!fd) throw DownloadFailure::storageErrno(ENOENT);
        found = parts_.emplace(file.path, std::move(fd)).first;
    }
    const int fd = found->second.get();
    crypto::Sha256 digest;
    std::int64_t offset = 0;
    // Continues where advanceDigest stopped. The entry is erased because its hash state has been
    // moved out and must not be continued.
    if (auto hashed = digests_.find(file.path); hashed != digests_.end()) {
        digest = std::move(hashed->second.sha);
        offset = hashed->second.upTo;
        digests_.erase(hashed);
    }
    std::vector<char> buffer(kHashPieceBytes);
    for (;;) {
        // Called before each read, also the last one that finds the end. If it throws, record and
        // part file are unchanged, but the hash taken over above is gone and the next attempt
        // reads from the start.
        if (beforePiece) beforePiece();
        const std::size_t got = storageOnFailure([&] { return io_->readAt(fd, offset, buffer.data(), buffer.size()); });
        if (got == 0) break;
        digest.update(buffer.data(), got);
        offset += static_cast<std::int64_t>(got);
    }
    const crypto::Sha256Digest sum = digest.finish();
    const bool matches = crypto::toHex(sum) == file.sha256 && io_->fileSize(part) == file.bytes;
    if (matches) {
        storageOnFailure([&] { io_->syncData(fd); });
        parts_.erase(found);
        // The record is saved only after the move. A crash in between leaves a final file the
        // record does not list; prepare then finds no part file, clears the segments, and this
        // line removes the leftover when the new copy is verified.
        io_->removeFile(finalPath(file));
        storageOnFailure([&] { io_->moveVerified(part, finalPath(file)); });
        record_.verified.push_back(file.path);
        record_.done.erase(file.path);
        save();
        return;
    }
    // Two mismatches of the same path lead to a new download, the third throws. prepare does not
    // reset the count.
    if (++corruptions_[file.path] >= 3) throw DownloadFailure::corrupted(file.path);
    record_.done[file.path].clear();
    parts_.erase(found);
    io_->removeFile(part);
    // Saved first because prepare reads the record back from disk and would otherwise load the old
    // segment list.
    save();
    prepare();
}

std::int64_t StagingFolder::recordedBytes() const {
    std::lock_guard lock(recordMutex_);
    // Needs the bc:: prefix, since the member of the same name hides the free function.
    return bc::recordedBytes(files_, record_, segmentBytes_);
}

}  // namespace bc
