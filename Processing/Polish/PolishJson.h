#pragma once
// JSON form of the voice-polish types (the cache file format). Decoding is
// strict: a missing key, a value of the wrong type or an unknown strength or
// target throws PolishFormatError.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Processing/Polish/PolishAnalysis.h"
#include "Processing/Polish/PolishPlan.h"

namespace bc {

class PolishFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void to_json(nlohmann::json& j, const PolishSettings& value);
void from_json(const nlohmann::json& j, PolishSettings& value);
void to_json(nlohmann::json& j, const PolishReport& value);
void from_json(const nlohmann::json& j, PolishReport& value);
void to_json(nlohmann::json& j, const PolishPlan& value);
void from_json(const nlohmann::json& j, PolishPlan& value);
void to_json(nlohmann::json& j, const PolishAnalysis& value);
void from_json(const nlohmann::json& j, PolishAnalysis& value);

namespace PolishDSP {
void to_json(nlohmann::json& j, const DeEssSettings& value);
void from_json(const nlohmann::json& j, DeEssSettings& value);
void to_json(nlohmann::json& j, const CompressorSettings& value);
void from_json(const nlohmann::json& j, CompressorSettings& value);
}  // namespace PolishDSP

std::string encodePolishPlan(const PolishPlan& plan);
std::string encodePolishAnalysis(const PolishAnalysis& analysis);
// nullopt for text that is not JSON or does not decode.
std::optional<PolishPlan> decodePolishPlan(std::string_view text);
std::optional<PolishAnalysis> decodePolishAnalysis(std::string_view text);

}  // namespace bc
