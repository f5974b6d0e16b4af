#include "tests/Processing/Media/fuzz/MediaFuzzEntry.h"

#include <array>
#include <fstream>
#include <string>

#include "Processing/Media/MediaService.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {

namespace {

// The first eleven as the seeds of earlier corpora have them.
constexpr std::array<std::string_view, 34> kExtensions = {
    ".wav", ".mp3", ".m4a", ".mp4", ".mov", ".flac", ".ogg", ".caf", ".opus", ".webm", ".mkv", ".w64",
    ".aiff", ".au", ".aac", ".ac3", ".eac3", ".dts", ".amr", ".awb", ".oga", ".spx", ".wv", ".ape",
    ".wma", ".mka", ".weba", ".avi", ".ts", ".mpg", ".wmv", ".flv", ".ogv", ".m4v"};

}  // namespace

std::span<const std::string_view> mediaFuzzExtensions() { return kExtensions; }

int mediaFuzzOne(const std::uint8_t* data, std::size_t size) {
    const std::string extension(size > 0 ? kExtensions[data[0] % kExtensions.size()] : kExtensions[0]);
    fs::TemporaryFolder folder = fs::TemporaryFolder::create("media-fuzz-");
    const auto path = folder.path() / ("input" + extension);
    {
        std::ofstream file(path, std::ios::binary);
        if (size > 1) file.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    MediaService::Dependencies dependencies;
    // The program's own Opus and Matroska readers, as a user's file meets them.
    dependencies.containers = realContainerServices();
    // A forged header may claim hours of audio: the space test stops that early.
    dependencies.availableBytes = [](const std::filesystem::path&) -> std::optional<std::uint64_t> { return 400'000'000; };
    const MediaService service(dependencies);
    try {
        service.describe(path);
        service.prepare(path, std::nullopt);
    } catch (const Failure&) {
    }
    return 0;
}

}  // namespace bc::testing
