// Any text read as a file URL (a stored recent entry, a file manager's
// argument): decoding never crashes; a path it gives is absolute, holds no
// NUL, and encodes to a URL that decodes to the same path; and any path's
// URL decodes back to exactly its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "BrindlecoveDirect/Preview/FileURL.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto path = bc::preview::pathOfFileURL(bytes)) {
        if (path->native().empty() || path->native().front() != '/') std::abort();
        if (path->native().find('\0') != std::string::npos) std::abort();
        if (bc::preview::pathOfFileURL(bc::preview::fileURLText(*path)) != path) std::abort();
    }
    std::string name(bytes);
    std::erase(name, '\0');
    const std::filesystem::path path("/" + name);
    if (bc::preview::pathOfFileURL(bc::preview::fileURLText(path)) != path) std::abort();
    return 0;
}
