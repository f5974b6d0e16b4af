#include "tests/Processing/Media/fuzz/MediaFuzzEntry.h"

#include <array>
#include <fstream>
#include <string>

#include "Processing/Media/MediaService.h"
#include "platform/errors/Failure.h"
#include "platform/fs/TemporaryFolder.h"

namespace bc::testing {

int mediaFuzzOne(const std::uint8_t* data, std::size_t size) {
    static const std::array<const char*, 11> kExtensions = {".wav", ".mp3", ".m4a", ".mp4", ".mov",  ".flac",
                                                            ".ogg", ".caf", ".opus", ".webm", ".mkv"};
    const std::string extension = size > 0 ? kExtensions[data[0] % kExtensions.size()] : ".wav";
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
