#pragma once
// Facts about this computer for the diagnostics file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bc::desktop {

// The processor's name ("model name" in /proc/cpuinfo); "unknown" when the
// system does not say.
std::string processorName(const std::filesystem::path& cpuinfo = "/proc/cpuinfo");
// The real processor architecture (uname's machine, e.g. "x86_64").
std::string architecture();
// The system's name and version (os-release's PRETTY_NAME, else uname).
std::string osVersion(const std::filesystem::path& osRelease = "/etc/os-release");
// Installed memory in bytes: the online memory blocks the kernel lists under
// <sysfs>/devices/system/memory times their size; none when it lists none.
std::optional<std::uint64_t> memoryFromBlocks(const std::filesystem::path& sysfs = "/sys");
// The same, else the pages the kernel manages.
std::uint64_t memoryBytes();

}  // namespace bc::desktop
