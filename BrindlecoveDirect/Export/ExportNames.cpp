#include "BrindlecoveDirect/Export/ExportNames.h"

#include <QString>

#include "platform/fs/SafeFiles.h"
#include "platform/text/Format.h"

namespace bc {

std::filesystem::path standardized(const std::filesystem::path& path) {
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

std::string destinationKey(const std::filesystem::path& path) {
    return QString::fromStdString(standardized(path).string())
        .normalized(QString::NormalizationForm_C)
        .toLower()
        .toStdString();
}

std::filesystem::path freeName(const std::filesystem::path& folder, const std::string& stem, const std::string& ext,
                               const std::set<std::string>* taken) {
    const std::string base = stem + "_clean";
    auto candidate = folder / (base + "." + ext);
    for (int n = 2; (taken && taken->count(destinationKey(candidate))) || fs::existsNoFollow(candidate); ++n)
        candidate = folder / (base + " " + formatInteger(n) + "." + ext);
    return candidate;
}

}  // namespace bc
