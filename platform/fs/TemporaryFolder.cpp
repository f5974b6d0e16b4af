#include "platform/fs/TemporaryFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/errors/Failure.h"
#include <optional>
#include <utility>

namespace bc::fs {

std::filesystem::path temporaryRoot() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/') return tmpdir;
    return "/var/tmp";
}

std::string uuidString() {
    std::uint8_t bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throwSystemFailure("getrandom", "", errno);
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

TemporaryFolder TemporaryFolder::create(std::string_view prefix) { return createIn(temporaryRoot(), prefix); }

namespace {

std::mutex recordFolderLock;
std::filesystem::path recordFolder;

// A locked record naming `folder`, made before the folder itself, so that
// no moment exists where the folder is there and unrecorded. None when
// records are off or cannot be written (the folder is then only found by a
// later export into the same place).
std::optional<std::pair<std::filesystem::path, UniqueFd>> writeRecord(const std::filesystem::path& folder) {
    const std::filesystem::path records = workRecordFolder();
    if (records.empty()) return std::nullopt;
    std::error_code error;
    std::filesystem::create_directories(records, error);
    const std::filesystem::path path = records / folder.filename();
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::nullopt;
    if (::flock(fd.get(), LOCK_EX) != 0) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    // A sweep that took the empty record for a dead one's in the instant
    // before the lock removed it: then there is no record.
    struct stat held {}, there {};
    if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &there) != 0 || held.st_ino != there.st_ino ||
        held.st_dev != there.st_dev)
        return std::nullopt;
    // The folder's path, then the device of the volume it is made on: a
    // sweep that later finds the folder's parent on another device (the
    // bare mount point of a volume not mounted now) keeps the record.
    std::string text = folder.native();
    struct stat volume {};
    if (::stat(folder.parent_path().c_str(), &volume) == 0) text += "\n" + std::to_string(volume.st_dev);
    try {
        writeAll(fd.get(), text, path);
    } catch (...) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return std::make_pair(path, std::move(fd));
}

}  // namespace

void setWorkRecordFolder(const std::filesystem::path& folder) {
    const std::lock_guard guard(recordFolderLock);
    recordFolder = folder;
}

std::filesystem::path workRecordFolder() {
    const std::lock_guard guard(recordFolderLock);
    return recordFolder;
}

std::size_t removeStaleRecordedFolders(const std::filesystem::path& records,
                                       std::initializer_list<std::string_view> prefixes,
                                       const std::function<bool()>& stopped) {
    if (records.empty()) return 0;
    std::size_t removed = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(records, error), end; !error && it != end; it.increment(error)) {
        if (stopped && stopped()) break;
        const std::filesystem::path record = it->path();
        UniqueFd fd(::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd) continue;
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // Held: its folder's owner lives.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::string text;
        try {
            text = readFile(record, 1 << 16);
        } catch (...) {
            continue;
        }
        // The folder's path, and on a line of its own the device of its
        // volume (records of earlier builds have none).
        std::optional<dev_t> device;
        if (const auto line = text.find('\n'); line != std::string::npos) {
            try {
                device = static_cast<dev_t>(std::stoull(text.substr(line + 1)));
            } catch (...) {
            }
            text.resize(line);
        }
        const std::filesystem::path folder(text);
        const std::string name = record.filename().string();
        bool known = false;
        for (const auto prefix : prefixes) known = known || name.starts_with(prefix);
        // A record names only a work folder of ours, by its own name.
        if (text.empty() || !known || !folder.is_absolute() || folder.filename() != record.filename()) {
            // Empty: a record being written right now, or one whose writer died
            // before writing it; only the latter grows old.
            const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime);
            if (text.empty() && age < std::chrono::minutes(1)) continue;
            ::unlink(record.c_str());
            continue;
        }
        std::error_code status;
        const auto kind = std::filesystem::symlink_status(folder, status).type();
        if (kind == std::filesystem::file_type::directory) {
            if (!removeUnlockedFolder(folder)) continue;
            ++removed;
        } else if (kind == std::filesystem::file_type::not_found) {
            // A volume that is not there now (a USB stick) may come back:
            // its folder's parent is missing, or stands on another device
            // (the mount point's own, empty folder). One that has not come
            // back for kVolumeRecordAge will not: its record goes.
            const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(info.st_mtime);
            struct stat parent {};
            const bool away = ::stat(folder.parent_path().c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode) ||
                              (device && parent.st_dev != *device);
            if (away && age < kVolumeRecordAge) continue;
        }
        ::unlink(record.c_str());
    }
    return removed;
}

TemporaryFolder::TemporaryFolder(std::filesystem::path path, FolderLock lock, Record record)
    : path_(std::move(path)), lock_(std::move(lock)), removal_(ExitRemoval::folder(path_)), record_(std::move(record)) {}

TemporaryFolder TemporaryFolder::createIn(const std::filesystem::path& parent, std::string_view prefix) {
    return make(parent, prefix, true, false);
}

TemporaryFolder TemporaryFolder::createBeside(const std::filesystem::path& parent, std::string_view prefix) {
    return make(parent, prefix, false, true);
}

TemporaryFolder TemporaryFolder::make(const std::filesystem::path& given, std::string_view prefix, bool insistOnMode,
                                      bool recorded) {
    std::error_code absoluteError;
    const std::filesystem::path absolute = std::filesystem::absolute(given, absoluteError);
    const std::filesystem::path& parent = absoluteError ? given : absolute;
    // A collision of random UUIDs is practically impossible; a few attempts
    // still keep a stale folder of the same name from being reused. Between
    // mkdir and the lock another process's sweep may take the new, empty
    // folder for a stale one and remove it: that costs nothing but a new name.
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path path = parent / (std::string(prefix) + uuidString());
        Record record;
        if (recorded) {
            if (auto written = writeRecord(path)) {
                record.path = std::move(written->first);
                record.lock = std::move(written->second);
                struct stat made {};
                if (::fstat(record.lock.get(), &made) == 0)
                    record.removal = ExitRemoval::file(record.path, made.st_dev, made.st_ino);
            }
        }
        const auto forgetRecord = [&record] {
            if (!record.path.empty()) ::unlink(record.path.c_str());
        };
        if (::mkdir(path.c_str(), 0700) == 0) {
            // mkdir honours the umask, so the mode is set explicitly.
            if (insistOnMode && ::chmod(path.c_str(), 0700) != 0) {
                int code = errno;
                ::rmdir(path.c_str());
                forgetRecord();
                throwSystemFailure("chmod", path.string(), code);
            }
            FolderLock lock;
            if (FolderLock::tryLock(path, lock) == FolderLock::Attempt::locked)
                return TemporaryFolder(std::move(path), std::move(lock), std::move(record));
            ::rmdir(path.c_str());  // only if still empty: never someone else's content
            forgetRecord();
            if (attempt >= 8) throwSystemFailure("lock", path.string(), EAGAIN);
            continue;
        }
        const int code = errno;
        forgetRecord();
        if (code != EEXIST || attempt >= 8) throwSystemFailure("mkdir", path.string(), code);
    }
}

TemporaryFolder::TemporaryFolder(TemporaryFolder&& other) noexcept
    : path_(std::move(other.path_)),
      lock_(std::move(other.lock_)),
      removal_(std::move(other.removal_)),
      record_(std::move(other.record_)) {
    other.path_.clear();
    other.record_.path.clear();
}

TemporaryFolder& TemporaryFolder::operator=(TemporaryFolder&& other) noexcept {
    if (this != &other) {
        removeNow();
        path_ = std::move(other.path_);
        lock_ = std::move(other.lock_);
        removal_ = std::move(other.removal_);
        record_ = std::move(other.record_);
        other.path_.clear();
        other.record_.path.clear();
    }
    return *this;
}

TemporaryFolder::~TemporaryFolder() { removeNow(); }

std::filesystem::path TemporaryFolder::release() {
    std::filesystem::path kept = std::move(path_);
    path_.clear();
    removal_.cancel();
    dropRecord();
    lock_.release();
    return kept;
}

void TemporaryFolder::dropRecord() noexcept {
    record_.removal.cancel();
    if (!record_.path.empty()) ::unlink(record_.path.c_str());
    record_.path.clear();
    record_.lock.reset();
}

void TemporaryFolder::removeNow() noexcept {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);  // still locked meanwhile
    removal_.cancel();
    // The record goes after the folder: a kill in between leaves a record
    // of nothing, which the next sweep drops.
    dropRecord();
    path_.clear();
    lock_.release();
}

std::size_t removeStaleTemporaryFolders(const std::filesystem::path& root, std::span<const std::string_view> prefixes) {
    std::size_t removed = 0;
    std::error_code error;
    std::filesystem::directory_iterator entries(root, error);
    if (error) return 0;
    const uid_t me = ::getuid();
    for (const auto& entry : entries) {
        const auto name = entry.path().filename().string();
        bool matches = false;
        for (const auto prefix : prefixes) matches = matches || name.rfind(prefix, 0) == 0;
        if (!matches) continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != me) continue;
        if (removeUnlockedFolder(entry.path())) ++removed;
    }
    return removed;
}

std::size_t removeStaleTemporaryFolders(const std::filesystem::path& root,
                                        std::initializer_list<std::string_view> prefixes) {
    return removeStaleTemporaryFolders(root, std::span<const std::string_view>(prefixes.begin(), prefixes.size()));
}

std::size_t removeStaleProgramFolders(const std::filesystem::path& root) {
    return removeStaleTemporaryFolders(root, kProgramFolderPrefixes);
}

}  // namespace bc::fs
