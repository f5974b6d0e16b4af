/*
 * Asks the file system under a folder what it can store and holds a destination against the
 * answer. DestinationLimits::of fills the limits from pathconf and statfs; checkDestination then
 * compares the name, the path and the expected size in that order and throws a MediaFailure at the
 * first that does not fit. Neither writes to the disk.
 */
#include "Processing/Export/DestinationLimits.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "Processing/Media/MediaFailure.h"

namespace bc {
namespace {

constexpr long kMsdosMagic = 0x4d44;        // vfat, msdos
constexpr long kExfatMagic = 0x2011BAB0;   // exfat

// UTF-16 code units of UTF-8 text: four-byte sequences take two.
std::size_t utf16Units(std::string_view text) {
    std::size_t units = 0;
    for (const unsigned char byte : text) {
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte
        // A lead byte of 0xF0 or more starts a four-byte sequence, which needs a surrogate pair:
        // "é" (two bytes) adds 1, an emoji of four bytes adds 2.
        units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

bool windowsForbidden(unsigned char c) {
    return c < 0x20 || c == 0x7F || std::string_view("\"*:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

DestinationLimits DestinationLimits::of(const std::filesystem::path& folder) {
    DestinationLimits limits;
    errno = 0;
    // pathconf gives -1 both for an error and for no limit, so only a positive answer replaces the
    // default.
    if (const long name = ::pathconf(folder.c_str(), _PC_NAME_MAX); name > 0) limits.nameBytes = name;
    if (const long path = ::pathconf(folder.c_str(), _PC_PATH_MAX); path > 0) limits.pathBytes = path;
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) == 0) {
        const long type = static_cast<long>(info.f_type);
        if (type == kMsdosMagic || type == kExfatMagic) limits.windowsNames = true;
        if (type == kMsdosMagic) limits.largestFile = 4'294'967'295u;
    }
    return limits;
}

void checkDestination(const std::filesystem::path& destination, const DestinationLimits& limits,
                      std::uint64_t expectedBytes) {
    const std::string name = destination.filename().string();
    const std::size_t nameLimit = static_cast<std::size_t>(limits.nameBytes);
    if (name.size() > nameLimit || (limits.windowsNames && utf16Units(name) > 255))
        throw MediaFailure::nameTooLong(limits.windowsNames ? 255 : nameLimit);
    if (limits.windowsNames)
        for (const unsigned char c : name)
            if (windowsForbidden(c)) throw MediaFailure::nameCharacters();
    // The absolute path with room for the terminator, and the hidden work
    // folder's copy beside it (".brindlecove-work-<UUID>/cleaned.<extension>").
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(destination, error);
    const std::filesystem::path& full = error ? destination : absolute;
    // The parent, a slash, the folder's prefix (18) and UUID (36), a slash, "cleaned." (8) and the
    // extension with its dot: for "/media/usb/a.wav" 10 + 1 + 18 + 36 + 1 + 8 + 4 = 78, so the
    // copy and not the short destination decides.
    const std::size_t besideCopy =
        full.parent_path().native().size() + 1 + 18 + 36 + 1 + 8 + full.extension().native().size();
    const std::size_t pathLength = std::max(full.native().size(), besideCopy) + 1;
    if (pathLength > static_cast<std::size_t>(limits.pathBytes)) throw MediaFailure::pathTooLong();
    // A file of exactly the largest size still passes, as does an expected size of 0.
    if (limits.largestFile && expectedBytes > *limits.largestFile) throw MediaFailure::fileTooLarge();
}

}  // namespace bc
