// The install marker's coding, apart from the file work so that it can be
// fuzzed on its own.

#include <cmath>

#include <nlohmann/json.hpp>

#include "engines/Enhance/EnhanceModel.h"

namespace bc::EnhanceModel {

std::string encodeMarker(const Marker& marker) {
    return nlohmann::json{{"identity", marker.identity}, {"installed", marker.installed}}.dump();
}

std::optional<Marker> decodeMarker(std::string_view text) noexcept {
    try {
        const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
        if (!value.is_object()) return std::nullopt;
        const auto identity = value.find("identity");
        const auto installed = value.find("installed");
        if (identity == value.end() || !identity->is_string()) return std::nullopt;
        if (installed == value.end() || !installed->is_number()) return std::nullopt;
        const double seconds = installed->get<double>();
        if (!std::isfinite(seconds)) return std::nullopt;
        return Marker{identity->get<std::string>(), seconds};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace bc::EnhanceModel
