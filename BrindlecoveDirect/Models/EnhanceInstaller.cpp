/*
 * Adapts the build's EnhanceModel to the interface the download state works with. The class holds
 * no state and forwards to EnhanceModel's own functions, so separate instances act on the same
 * install. Exceptions from the forwarded calls reach the caller, except in the legacy move, which
 * keeps them in.
 */
#include "BrindlecoveDirect/Models/EnhanceInstaller.h"

#include <exception>
#include <string>

#include "engines/Enhance/EnhanceModel.h"
#include "platform/log/Log.h"

namespace bc::models {

namespace {

class ModelInstaller final : public EnhanceInstaller {
public:
    std::vector<DownloadFile> files() const override {
        std::vector<DownloadFile> table;
        for (const EnhanceModel::File& file : EnhanceModel::files()) table.push_back({file.path, file.bytes, file.sha256});
        return table;
    }
    std::int64_t downloadBytes() const override { return EnhanceModel::downloadBytes(); }
    std::string baseUrl() const override { return EnhanceModel::baseURL(); }
    std::filesystem::path root() const override { return EnhanceModel::root(); }
    bool installed() const noexcept override { return EnhanceModel::isInstalled(); }
    void install(const std::filesystem::path& staging, const CancellationCheck& cancelled) override {
        EnhanceModel::install(staging, std::nullopt, cancelled);
    }
    void remove() override { EnhanceModel::remove(); }
    void migrateLegacyInstall() noexcept override {
        // An exception that left this noexcept function would end the program through
        // std::terminate, so both handlers are needed. A std::exception is logged with its text;
        // anything else has no what() to log.
        try {
            EnhanceModel::migrateLegacyInstall();
        } catch (const std::exception& failure) {
            log(LogLevel::error, "com.brindlecoveapp.enhance", "install",
                std::string("The earlier Enhance install stays where it is: ") + failure.what());
        } catch (...) {
        }
    }
};

}  // namespace

std::shared_ptr<EnhanceInstaller> EnhanceInstaller::real() { return std::make_shared<ModelInstaller>(); }

}  // namespace bc::models
