/*
 * Gathers descriptions of the machine from small system text files, uname and sysconf. A file that
 * cannot be opened reads like an empty one, so the text lookups move on to their fallback. Memory
 * is counted from the kernel's memory blocks first and from its managed pages when that count is
 * unavailable.
 */
#include "platform/desktop/SystemFacts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <system_error>

namespace bc::desktop {

namespace {

std::string trim(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return trim(line);
}

}  // namespace

std::string processorName(const std::filesystem::path& cpuinfo) {
    std::ifstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The key is padded before the colon, as in "model name\t: X", so it is compared trimmed.
        // Splitting at the first colon keeps any later ones in the name.
        if (trim(line.substr(0, colon)) != "model name") continue;
        auto name = trim(line.substr(colon + 1));
        if (!name.empty()) return name;
    }
    return "unknown";
}

std::string architecture() {
    utsname names{};
    if (::uname(&names) != 0 || names.machine[0] == '\0') return "unknown";
    return names.machine;
}

std::string osVersion(const std::filesystem::path& osRelease) {
    std::ifstream in(osRelease);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        // 12 is the length of "PRETTY_NAME=".
        auto value = trim(line.substr(12));
        // The size test keeps a lone quote, which is its own front and back, from making size() -
        // 2 wrap around.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) return value;
    }
    utsname names{};
    if (::uname(&names) != 0) return "unknown";
    return std::string(names.sysname) + " " + names.release;
}

std::optional<std::uint64_t> memoryFromBlocks(const std::filesystem::path& sysfs) {
    const auto folder = sysfs / "devices/system/memory";
    std::uint64_t blockSize = 0;
    try {
        // The kernel writes the size in hexadecimal without a prefix: "8000000" is 134217728
        // bytes, or 128 MiB. A missing file gives empty text, on which stoull throws.
        blockSize = std::stoull(firstLine(folder / "block_size_bytes"), nullptr, 16);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (blockSize == 0) return std::nullopt;
    std::error_code error;
    std::uint64_t online = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const auto name = entry.path().filename().string();
        // Accepts "memory" followed by digits alone: "memory32" counts, while "memory" itself and
        // "block_size_bytes" do not.
        if (name.rfind("memory", 0) != 0 || name.size() == 6) continue;
        if (name.find_first_not_of("0123456789", 6) != std::string::npos) continue;
        if (firstLine(entry.path() / "state") == "online") ++online;
    }
    if (error || online == 0) return std::nullopt;
    // For example, 64 online blocks of 128 MiB make 8 GiB.
    return online * blockSize;
}

std::uint64_t memoryBytes() {
    if (const auto blocks = memoryFromBlocks()) return *blocks;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 on failure, which the casts below would turn into a huge number.
    if (pages <= 0 || size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
}

}  // namespace bc::desktop
