#pragma once
// What the download state needs of the Enhance model: its file table,
// size and service address, the install root, whether it is installed, and
// installing and removing it. The real one is the build's EnhanceModel;
// tests use fakes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ModelDelivery/Downloader/DownloadTypes.h"
#include "platform/concurrency/Cancellation.h"

namespace bc::models {

class EnhanceInstaller {
public:
    virtual ~EnhanceInstaller() = default;

    virtual std::vector<DownloadFile> files() const = 0;
    virtual std::int64_t downloadBytes() const = 0;
    // Empty when the build names no model service.
    virtual std::string baseUrl() const = 0;
    // The install root; throws when it cannot be had.
    virtual std::filesystem::path root() const = 0;
    virtual bool installed() const noexcept = 0;
    // Installs the verified download in `staging`; throws
    // EnhanceFailure::modelDamaged for a package that cannot be used.
    virtual void install(const std::filesystem::path& staging, const CancellationCheck& cancelled) = 0;
    // Deletes the root (install and partial download); throws on failure.
    virtual void remove() = 0;
    // Moves an install an earlier version left in its older folder into the
    // root, before anything reads the install. Never throws: a legacy folder
    // that cannot be moved or removed is left for the next start.
    virtual void migrateLegacyInstall() noexcept {}

    // The build's EnhanceModel under its default root.
    static std::shared_ptr<EnhanceInstaller> real();
};

}  // namespace bc::models
